// Folder choices queued by the whole-app tests: WebDriver cannot reach the system's folder dialog. Only the
// automation handle (present when the page is driven by WebDriver) fills the queue.
const queued: (string | null)[] = [];

export function queueFolderPick(path: string | null): void {
  queued.push(path);
}

/** The next queued answer, or undefined when none is queued (then the real dialog opens). */
export function takeFolderPick(): string | null | undefined {
  return queued.length > 0 ? queued.shift() : undefined;
}
