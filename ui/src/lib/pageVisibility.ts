// While the page is hidden (its window minimised, on another workspace, or a tab in the back),
// every CSS animation is paused: the root element carries `data-hidden`, which styles.css turns
// into `animation-play-state: paused`. A hidden page should cost nothing while a session runs.

export function watchPageVisibility(doc: Document = document): () => void {
  const apply = () => doc.documentElement.toggleAttribute('data-hidden', doc.visibilityState === 'hidden');
  apply();
  doc.addEventListener('visibilitychange', apply);
  return () => {
    doc.removeEventListener('visibilitychange', apply);
    doc.documentElement.removeAttribute('data-hidden');
  };
}
