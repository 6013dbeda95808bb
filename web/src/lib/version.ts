// Compiled in: the sidebar shows it without asking the shell.
export const SIDEBAR_VERSION = '0.5.0';
