// The input benchmarks' hands on the private display: presses, keys and pointer moves given as XTest events by
// quillmar-bench-x-input (bench/x_input.cpp), each answered with the moment it was sent on the wall clock (`sent`)
// and the X server's own stamp of it moved onto that clock (`at`); and, for a rectangle of a window, when it was
// first drawn the way it looks now (the end of a burst of typing, as the screen shows it). Needs a build with the
// benchmarks (-DQUILLMAR_BUILD_BENCH=ON).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { binDir, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';

export const xInputTool = join(binDir, 'quillmar-bench-x-input');

/** Starts the helper on the display of $DISPLAY; answers its commands as promises of their JSON answers. */
export async function startXInput() {
  if (!existsSync(xInputTool)) throw new Error(`no ${xInputTool} (build with -DQUILLMAR_BUILD_BENCH=ON)`);
  const child = spawn(xInputTool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const ended = new Promise((r) => child.once('exit', r));
  child.once('exit', (code) => {
    for (const w of waiting.splice(0)) w({ error: `the X input helper ended (exit ${code})` });
  });
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((r) => waiting.push(r));
  const clock = await next();
  if (clock.error) throw new Error(`X input helper: ${clock.error}`);
  // One command at a time: the answers come in order, but a glide or a burst holds the helper for its length.
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(() => {
      const a = next();
      child.stdin.write(`${command}\n`);
      return a;
    });
    queue = answer.catch(() => {});
    return answer.then((a) => {
      if (a.error) throw new Error(`${command}: ${a.error}`);
      return a;
    });
  };
  const int = Math.round;
  return {
    /** How the server's clock was found against ours: { offset, rtt, sameClock }. */
    clock,
    move: (x, y) => ask(`move ${int(x)} ${int(y)}`),
    glide: (x, y, ms) => ask(`glide ${int(x)} ${int(y)} ${int(ms)}`),
    click: (button = 1) => ask(`click ${button}`),
    key: (combo) => ask(`key ${combo}`),
    /** Types `text` a key every `ms`; answers the last key's press. */
    type: (text, ms) => ask(`type ${int(ms)} ${text}`),
    watch: (window, { x, y, width, height }) => ask(`watch ${window} ${int(x)} ${int(y)} ${int(width)} ${int(height)}`),
    /** When the watched rectangle was first drawn the way it looks now ({ at: null } if it never changed). */
    drawn: () => ask('drawn'),
    async stop() {
      child.stdin.end();
      await Promise.race([ended, sleep(2000)]);
      if (child.exitCode === null) child.kill('SIGTERM');
    },
  };
}

/**
 * Where the page's viewport lies on the screen (root coordinates of its top left corner): the pointer is moved onto
 * the window and the page says where it saw it. Also raises the window and gives it the X focus.
 */
export async function viewportOrigin(app, x, windowId) {
  execFileSync('xdotool', ['windowactivate', '--sync', windowId], { timeout: 5000, stdio: 'ignore' });
  const geometry = execFileSync('xdotool', ['getwindowgeometry', windowId], { encoding: 'utf8' });
  const [, wx, wy] = /Position: (-?\d+),(-?\d+)/.exec(geometry).map(Number);
  await app.execute(`window.__benchPointer = null;
    addEventListener('pointermove', (e) => (window.__benchPointer = [e.clientX, e.clientY]), { capture: true });
    return true;`);
  // First elsewhere, so that the second is a move wherever the pointer was.
  await x.move(wx + 60, wy + 60);
  await sleep(200);
  await app.execute('window.__benchPointer = null; return true');
  await x.move(wx + 100, wy + 90);
  const [cx, cy] = await waitUntil(() => app.execute('return window.__benchPointer'), { timeout: 10000, what: 'the pointer in the page' });
  return { x: wx + 100 - cx, y: wy + 90 - cy };
}
