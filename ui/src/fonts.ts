import '@fontsource/nanum-gothic/400.css';
import '@fontsource/nanum-gothic/700.css';
