// The web interface inside the real app with the real bundled quillmar-server: the boot and its screen, the frame
// and its routes under the app's own scheme, and the page's side of closing the main window. Run inside a private
// network namespace (scripts/test.sh) so the backend's fixed port is free. The interface in a plain browser is
// covered by the Playwright suite in web/e2e.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { appDataDir, cannotRun, freePort, launchApp, sleep, waitUntil } from './lib/app.mjs';
import {
  BACKEND_ADDRESS as ADDRESS,
  BACKEND_PORT as PORT,
  backendPortFree,
  endByPid,
  health,
  serverBinary,
  sidecarPids,
  startBackend,
} from './lib/backend.mjs';
import { childrenOf, running } from './lib/proc.mjs';

const ORIGIN = 'quillmar://localhost';
const skip = cannotRun() ?? (existsSync(serverBinary) ? false : `no backend binary at ${serverBinary}`);

// The sidebar as the user sees it: id, path and English label, in order.
const NAV = [
  ['main', '/', 'Generate'],
  ['stories', '/stories', 'Stories'],
  ['captures', '/captures', 'Captures'],
  ['voices', '/voices', 'Voices'],
  ['effects', '/effects', 'Effects'],
  ['models', '/models', 'Models'],
  ['settings', '/settings', 'Settings'],
];

/** What the page shows: the boot screen (with its message or error) or the frame (with the current path). */
function pageState(app) {
  return app.execute(`
    const boot = document.querySelector('[data-testid=boot-screen]');
    const nav = [...document.querySelectorAll('aside nav a')];
    return {
      boot: boot ? {
        text: boot.innerText.trim(),
        logo: (() => { const img = boot.querySelector('img[alt=Quillmar]'); return !!img && img.complete && img.naturalWidth > 0; })(),
        error: boot.querySelector('h2')?.textContent ?? null,
      } : null,
      nav: nav.map((a) => ({ id: a.dataset.navId, href: a.getAttribute('href'), label: a.getAttribute('aria-label'), current: a.getAttribute('aria-current') })),
      path: location.pathname,
      headings: [...document.querySelectorAll('main h1')].map((h) => h.textContent),
      startedByApp: window.__quillmarServerStartedByApp ?? null,
      reloaded: !window.__e2eBeforeReload,
    };`);
}

/** Playback streams on the test's PulseAudio server that belong to the app or one of its processes (the web view's). */
function audioStreams(app) {
  const pids = new Set();
  for (let next = [app.pid]; next.length; ) {
    const pid = next.pop();
    pids.add(pid);
    next.push(...childrenOf(pid).map((c) => c.pid));
  }
  const listing = execFileSync('pactl', ['list', 'sink-inputs'], { encoding: 'utf8' });
  return [...listing.matchAll(/application\.process\.id = "(\d+)"/g)].filter((m) => pids.has(Number(m[1]))).length;
}

/** Waits until the page's state passes `check`; a time-out names the last state seen. */
async function waitForPage(app, check, { timeout = 30000, what = 'the page' } = {}) {
  let last = null;
  try {
    return await waitUntil(
      async () => {
        last = await pageState(app).catch(() => last);
        return last && check(last) ? last : null;
      },
      { timeout, interval: 100, what },
    );
  } catch (e) {
    throw new Error(`${e.message}; last seen: ${JSON.stringify(last)}`);
  }
}

/** The frame once the router has settled on a route (the shell's /index.html becomes "/"). */
function waitForFrame(app, timeout = 60000) {
  return waitForPage(app, (s) => s.nav.length > 0 && s.path !== '/index.html' && s.nav.some((n) => n.current === 'page'), {
    timeout,
    what: 'the frame with the sidebar',
  });
}

/**
 * Another program on the backend's port. At first it answers /health as something that is not a backend (no
 * `gpu_available`); after `forwardTo(port)` it passes every request on to a real backend there, as a proxy in
 * front of a server would. It never closes a connection first: a connection closed from this side would hold the
 * port in TIME_WAIT against the next backend's bind for a minute.
 */
async function frontOnPort() {
  let target = null;
  const requests = [];
  const server = createHttpServer((req, res) => {
    requests.push({ path: req.url, origin: req.headers.origin ?? null, forwarded: target !== null });
    if (target === null) {
      res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      res.end(JSON.stringify({ status: 'healthy', model_loaded: false }));
      return;
    }
    const up = httpRequest({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(up);
  });
  server.keepAliveTimeout = 10 * 60 * 1000;
  // A backend that ended shortly before leaves its closed connections on the port for up to a minute; they
  // refuse this bind (not the backend's own, which shares the port with them) until they expire.
  await waitUntil(
    () =>
      new Promise((res) => {
        const done = (ok) => () => {
          server.off('error', failed);
          server.off('listening', bound);
          res(ok);
        };
        const failed = done(false);
        const bound = done(true);
        server.once('error', failed);
        server.once('listening', bound);
        server.listen(PORT, '127.0.0.1');
      }),
    { timeout: 90000, interval: 1000, what: `port ${PORT} to be bindable` },
  );
  return {
    requests,
    forwardTo(port) {
      target = port;
    },
    /** Stops listening; open connections end when their clients go. */
    async close() {
      await Promise.race([new Promise((r) => server.close(r)), sleep(15000)]);
    },
  };
}

describe('web interface in the real app', { skip }, () => {
  test('boots the bundled server, shows the frame, and keeps the server log', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    // With its start-up marks printed, as the start benchmark reads them.
    const app = await launchApp({ env: { QUILLMAR_START_TIMES: '1' } });
    try {
      await waitForFrame(app);
      // The main page loads on demand: its heading comes with its buttons, so wait for it before reading them.
      const state = await waitForPage(app, (s) => s.path === '/' && s.headings.includes('Quillmar'), { what: 'the main page' });
      assert.deepEqual(
        state.nav.map(({ id, href, label }) => [id, href, label]),
        NAV,
      );
      assert.deepEqual(state.nav.map((n) => n.current), ['page', null, null, null, null, null, null]);
      // The shell opens /index.html; the router lands on the main page.
      assert.equal(state.path, '/');
      assert.equal(await app.url(), `${ORIGIN}/`);
      assert.equal(state.startedByApp, true);

      // The styles and the logo came through the app's scheme: the sidebar has its width and the image its pixels.
      const looks = await app.execute(`
        const aside = document.querySelector('aside');
        const logo = aside.querySelector('img[alt=Quillmar]');
        return { width: aside.getBoundingClientRect().width, position: getComputedStyle(aside).position,
                 logo: logo.complete && logo.naturalWidth > 0,
                 buttons: [...document.querySelectorAll('main button')].map((b) => b.textContent.trim()) };`);
      const { buttons, ...sidebar } = looks;
      assert.deepEqual(sidebar, { width: 80, position: 'fixed', logo: true });
      for (const b of ['Import Voice', 'Create Voice']) assert.ok(buttons.includes(b), `${b} in ${buttons}`);

      // The first usable screen is marked once the voices and the history are drawn: after the first paint and
      // after the backend's start.
      await app.waitForOutput('start-time usable', { timeout: 15000 });
      const marks = Object.fromEntries([...app.stdout().matchAll(/^start-time (\S+) ([\d.]+)$/gm)].map((m) => [m[1], Number(m[2])]));
      assert.ok(marks['first-paint'] < marks.usable && marks['backend-ready'] < marks.usable, JSON.stringify(marks));

      // The backend the boot asked for is the app's own child and answers as a backend.
      assert.equal(sidecarPids(app.pid).length, 1);
      const h = await health();
      assert.equal(h?.status, 'healthy');
      assert.equal(typeof h.model_loaded, 'boolean');
      assert.equal(typeof h.gpu_available, 'boolean');

      // The sidecar's own output reached the page's log store, in order, with running ids.
      const entries = await waitUntil(
        async () => {
          const e = await app.execute('return window.__quillmarAutomation.serverLog();');
          return e.some((x) => x.line.includes('Application startup complete')) ? e : null;
        },
        { timeout: 15000, what: 'the ready line in the server log store' },
      );
      for (const [i, e] of entries.entries()) {
        assert.ok(['stdout', 'stderr'].includes(e.stream), JSON.stringify(e));
        assert.equal(e.id, entries[0].id + i);
        assert.equal(typeof e.timestamp, 'number');
      }
      const lines = entries.map((e) => e.line);
      assert.ok(lines.findIndex((l) => l.includes('Waiting for application startup')) < lines.findIndex((l) => l.includes('Application startup complete')));
    } finally {
      await app.quit();
    }
  });

  test('sidebar navigation and deep links under the app scheme', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const app = await launchApp();
    try {
      await waitForFrame(app);
      const [sidecar] = sidecarPids(app.pid);
      // The silent keep-alive makes its audio output only at the first input, so a page loaded and left without
      // any builds no audio pipeline (one torn down while starting can hang the web process).
      assert.equal(audioStreams(app), 0, 'no audio stream before any input');
      // Every entry from the last one back to the main page, clicked as a user would.
      for (const [index, [id, path, label]] of [...NAV.entries()].slice(1).concat([[0, NAV[0]]])) {
        await app.click(await app.findElement(`aside nav a[data-nav-id="${id}"]`));
        const heading = path === '/' ? 'Quillmar' : label;
        // Screens load on demand: wait for the screen's heading, not only the address.
        const s = await waitForPage(app, (st) => st.path === path && st.nav[index].current === 'page' && st.headings.includes(heading), {
          what: `the route ${path}`,
        });
        assert.equal(await app.url(), ORIGIN + path);
        assert.deepEqual(
          s.nav.map((n) => n.current === 'page'),
          NAV.map((_, i) => i === index),
          `active entry on ${path}`,
        );
        assert.ok(s.headings.includes(heading), `${heading} on ${path}: ${s.headings}`);
      }
      await waitUntil(() => audioStreams(app) === 1, { timeout: 10000, what: 'the keep-alive to play after the clicks' });

      // Loads of deep links: the scheme serves the page for any route, the boot runs again and finds the
      // server it already holds, and the router shows the route.
      const cases = [
        ['/settings/about', '/settings/about', 'settings', 'Quillmar'],
        ['/models', '/models', 'models', 'Models'],
        // No page of its own: the frame stays, with the section's entry active.
        ['/stories/some/deeper/path', '/stories/some/deeper/path', 'stories', null],
        ['/server', '/settings', 'settings', 'Settings'],
      ];
      for (const [link, path, active, heading] of cases) {
        await app.navigate(ORIGIN + link);
        const s = await waitForPage(
          app,
          (st) => st.path === path && st.nav.some((n) => n.current === 'page') && (!heading || st.headings.includes(heading)),
          { what: `${link} after a load` },
        );
        assert.deepEqual(s.nav.filter((n) => n.current === 'page').map((n) => n.id), [active], link);
        if (heading) assert.ok(s.headings.includes(heading), `${heading} on ${link}: ${s.headings}`);
        else assert.deepEqual(s.headings, [], link);
        assert.equal(s.startedByApp, true, link);
      }
      // The loads came without input: the first page's output went with it and none was made since.
      await waitUntil(() => audioStreams(app) === 0, { timeout: 10000, what: 'no audio stream after loads without input' });
      // A reload stays where it is.
      await app.execute('window.__e2eBeforeReload = true; location.reload();');
      const reloaded = await waitForPage(app, (st) => st.reloaded && st.nav.some((n) => n.current === 'page'), {
        what: 'the frame after the reload',
      });
      assert.equal(reloaded.path, '/settings');
      // However often the page booted, the app holds the one backend it launched first.
      assert.deepEqual(sidecarPids(app.pid), [sidecar]);
      assert.equal(app.stdout().split('Starting quillmar-server sidecar').length, 2);
    } finally {
      await app.quit();
    }
  });

  // Known to fail now and then: the app sometimes exits without the page's stop_server having reached the shell.
  // Kept running and reported as a to-do until the race is found, so a red run here does not hide elsewhere.
  test('closing the main window with keep-running off: the page stops its backend and the app exits', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const app = await launchApp();
    let pid = null;
    try {
      const state = await waitForFrame(app);
      assert.equal(state.startedByApp, true);
      [pid] = sidecarPids(app.pid);
      assert.ok(pid, 'the app runs its backend');
      await app.closeMainWindow();
      await app.waitForAppExit(15000);
      // The stop came from the page's answer, before the window closed: no time-out on the shell's side.
      const out = app.stdout();
      const stopAt = out.indexOf(`stop_server: Stopping server with PID: ${pid}\n`);
      assert.ok(stopAt >= 0, out + "\n---STDERR---\n" + app.stderr());
      assert.ok(stopAt < out.indexOf('RunEvent::Exit'), 'stopped before the app exited');
      assert.doesNotMatch(app.stderr(), /Window close timeout/);
      await waitUntil(() => !running(pid), { timeout: 15000, what: 'the backend to end' });
      assert.ok(!existsSync(join(appDataDir(app), '.keep-running')));
    } finally {
      await app.quit();
      await endByPid(pid);
    }
  });

  test('closing with keep-running stored on: the backend stays, the sentinel holds "1"', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const app = await launchApp({ keepDirs: true });
    let pid = null;
    try {
      await waitForFrame(app);
      // The user's stored choice, as the settings switch leaves it; the next boot of the page reads it.
      await app.execute(
        `localStorage.setItem('quillmar-server', JSON.stringify(arguments[0])); location.reload();`,
        {
          state: { serverUrl: ADDRESS, isConnected: false, mode: 'local', keepServerRunningOnClose: true, customModelsDir: null },
          version: 0,
        },
      );
      await app.waitForOutput('set_keep_server_running called with: true\n', { timeout: 30000 });
      const state = await waitForFrame(app, 30000);
      assert.equal(state.startedByApp, true);
      [pid] = sidecarPids(app.pid);
      assert.ok(pid);

      await app.closeMainWindow();
      await app.waitForAppExit(15000);
      assert.doesNotMatch(app.stdout(), /stop_server: Stopping/);
      assert.doesNotMatch(app.stderr(), /Window close timeout/);
      assert.equal(readFileSync(join(appDataDir(app), '.keep-running'), 'utf8'), '1');
      // Longer than the backend's watchdog takes to notice that its parent has gone.
      await sleep(3000);
      assert.ok(running(pid), 'the backend still runs');
      assert.equal((await health())?.status, 'healthy');
    } finally {
      await endByPid(pid);
      app.keepDirs = false;
      await app.quit();
    }
  });

  test('another program on the port: the boot screen polls until a backend answers there, and close leaves it running', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    const front = await frontOnPort();
    // A backend on a port of its own (so nobody's watchdog ends it with the app).
    const own = await startBackend(await freePort());
    const app = await launchApp();
    try {
      // The shell's health probe gets a non-backend answer: a port conflict, and the page falls back to polling.
      await app.waitForOutput(`Port ${PORT} in use by unknown process`, { timeout: 15000 });
      const first = await waitForPage(app, (s) => s.boot && s.startedByApp === false, {
        what: 'the failed start to be recorded',
      });
      assert.equal(first.boot.error, null);
      assert.ok(first.boot.logo, 'the boot screen shows the logo');
      assert.deepEqual(first.nav, []);
      // The message is drawn by the shimmer: a gradient clipped to the glyphs, swept over time.
      const shimmer = () =>
        app.execute(`
          const el = [...document.querySelectorAll('[data-testid=boot-screen] span')]
            .find((e) => getComputedStyle(e).backgroundImage.includes('gradient') && e.textContent);
          if (!el) return null;
          const cs = getComputedStyle(el);
          return { text: el.textContent, clip: cs.webkitBackgroundClip || cs.backgroundClip, position: cs.backgroundPosition };`);
      const a = await shimmer();
      assert.ok(a, 'a shimmering message');
      assert.equal(a.clip, 'text');
      // Frames can stall for a while on a busy machine; the sweep only has to move at some point.
      await waitUntil(async () => (await shimmer())?.position !== a.position, { timeout: 15000, what: 'the shine to move' });
      // The web view runs the sweep itself, one animation on the message: held at given times, it draws the
      // gradient where the boot screen's sweep puts it (2 s from 150 % to -50 %, again and again).
      const drawn = await app.execute(`
        const el = [...document.querySelectorAll('[data-testid=boot-screen] span')].find((e) => e.textContent);
        const sweeps = el.getAnimations();
        if (sweeps.length !== 1) return sweeps.length;
        const [sweep] = sweeps;
        sweep.pause();
        const at = arguments[0].map((t) => {
          sweep.currentTime = t;
          return getComputedStyle(el).backgroundPosition;
        });
        sweep.play();
        return at;`, [0, 500, 1000, 1500, 2500, 7250]);
      assert.deepEqual(drawn, ['150% 50%', '100% 50%', '50% 50%', '0% 50%', '100% 50%', '25% 50%']);
      // The messages rotate every 3 s while the page waits, and the page keeps polling past the wrong answers.
      await waitUntil(async () => ((await shimmer())?.text ?? a.text) !== a.text, {
        timeout: 20000,
        what: 'the next start-up message',
      });
      await waitUntil(() => front.requests.filter((r) => r.path === '/health' && r.origin === ORIGIN).length >= 2, {
        timeout: 20000,
        what: 'the page to poll /health twice',
      });
      assert.deepEqual((await pageState(app)).nav, []);

      // A real backend answers behind the port now: the next poll accepts it and the frame shows.
      front.forwardTo(own.port);
      const ready = await waitForFrame(app, 30000);
      assert.equal(ready.startedByApp, false);
      assert.deepEqual(sidecarPids(app.pid), []);
      assert.ok(front.requests.some((r) => r.forwarded && r.path === '/health' && r.origin === ORIGIN));

      // Not this page's backend: closing the window leaves it alone.
      await app.closeMainWindow();
      await app.waitForAppExit(15000);
      assert.doesNotMatch(app.stdout(), /stop_server: Stopping/);
      assert.doesNotMatch(app.stderr(), /Window close timeout/);
      assert.ok(running(own.pid));
      const h = await fetch(`http://127.0.0.1:${own.port}/health`).then((r) => r.json());
      assert.equal(h.status, 'healthy');
    } finally {
      await app.quit();
      await front.close();
      await own.stop();
    }
  });

  test('a start failure that is no port conflict: the error and Retry, which boots anew', async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    // The app's data folder cannot be made: a file stands where it belongs.
    const data = mkdtempSync(join(tmpdir(), 'qm-e2e-web-data-'));
    const appDir = join(data, 'sh.quillmar.app');
    writeFileSync(appDir, 'not a folder');
    const app = await launchApp({ env: { XDG_DATA_HOME: data } });
    try {
      const failed = await waitUntil(
        async () => {
          const s = await pageState(app);
          return s.boot?.error ? s : null;
        },
        { timeout: 30000, what: 'the start-up error' },
      );
      assert.equal(failed.boot.error, 'Server startup failed');
      assert.match(failed.boot.text, /Failed to create data dir: .+/);
      assert.equal(failed.startedByApp, false);
      assert.deepEqual(sidecarPids(app.pid), []);

      // The cause goes away; Retry reloads the page and the boot starts the backend.
      rmSync(appDir);
      mkdirSync(appDir);
      await app.click(await app.findElement('[data-testid=boot-screen] button'));
      const ready = await waitForFrame(app, 60000);
      assert.equal(ready.startedByApp, true);
      assert.equal(sidecarPids(app.pid).length, 1);
      assert.equal((await health())?.status, 'healthy');
    } finally {
      await app.quit();
      rmSync(data, { recursive: true, force: true });
    }
  });
});
