// Files that need no page say so with a `// @vitest-environment node` line at their top and run in Node's own
// environment: building a jsdom window costs about a second per file. The page's helpers load only where there is one.
if (typeof window !== 'undefined') await import('./setupPage');

export {};
