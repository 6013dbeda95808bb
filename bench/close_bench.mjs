// How long closing the main window takes, from the close request (Alt+F4 through the window manager) to the end
// of the app's process, printed (never judged): with the pages answering and the backend the app started up (the
// page stops it first), with a main page that does not listen, and with the web processes frozen (SIGSTOP), so
// that no page answers anything.
import { execFileSync } from 'node:child_process';

import { launchApp, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';
import { webProcesses } from '../tests/e2e/lib/proc.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const cases = {
  'pages answer, backend up': async () => {},
  'main page not listening': async (app) => {
    const res = await app.invoke('plugin:event|unlisten', { event: 'window-close-requested', eventId: 0 });
    if (!res.ok) throw new Error(`unlisten: ${res.error}`);
  },
  'web processes frozen': async (app) => {
    const pids = webProcesses(app.pid);
    if (pids.length === 0) throw new Error('no web process');
    for (const pid of pids) process.kill(pid, 'SIGSTOP');
    return pids;
  },
};

const figures = {};
for (const [name, prepare] of Object.entries(cases)) {
  figures[name] = [];
  for (let i = 0; i < RUNS; i++) {
    const app = await launchApp();
    let frozen = [];
    try {
      // The page's boot has subscribed to the close request and started (or found) its backend.
      await waitUntil(() => app.execute('return typeof window.__quillmarServerStartedByApp === "boolean"'), {
        timeout: 120000,
        what: 'the page to finish its backend start',
      });
      await sleep(1000);
      frozen = (await prepare(app)) ?? [];
      const id = await app.windowId();
      execFileSync('xdotool', ['windowactivate', '--sync', id], { timeout: 5000, stdio: 'ignore' });
      const asked = Date.now();
      execFileSync('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { stdio: 'ignore' });
      await waitUntil(() => !app.appRunning(), { timeout: 60000, interval: 10, what: 'the app to end' });
      figures[name].push(Date.now() - asked);
    } finally {
      for (const pid of frozen) {
        try {
          process.kill(pid, 'SIGCONT');
        } catch {
          /* gone with the app */
        }
      }
      await app.quit();
    }
  }
}

console.log(`close request → app ended (ms), ${RUNS} runs each:`);
console.log('| case | median | runs |');
console.log('| --- | --- | --- |');
for (const [name, ms] of Object.entries(figures)) console.log(`| ${name} | ${median(ms)} | ${ms.join(', ')} |`);
