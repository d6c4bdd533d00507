// Session overlay page: filled in by the desktop shell's overlay work.
export {};
