// Drives the real app through WebKitWebDriver with plain W3C WebDriver calls (fetch, no client library).
// See tests/e2e/README.md. Each launch gets private XDG data/config/cache folders and its own driver port.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { childrenOf, running } from './proc.mjs';

const here = new URL('.', import.meta.url).pathname;
export const sourceDir = resolve(here, '../../..');
export const binDir = process.env.QUILLMAR_BIN_DIR ?? join(sourceDir, 'build', 'bin');
export const appBinary = join(binDir, 'quillmar');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A free TCP port on the loopback interface. */
export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

/** Whether a loopback TCP port can be bound (nothing listens there). */
export function portIsFree(port) {
  return new Promise((res) => {
    const srv = createServer();
    srv.once('error', () => res(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => res(true)));
  });
}

/** Why the app cannot be driven here, or null when it can (the test should skip with that reason). */
export function cannotRun() {
  if (!process.env.DISPLAY) return 'no DISPLAY (run through scripts/test.sh, which starts a private Xvfb)';
  if (!existsSync(appBinary)) return `no app binary at ${appBinary} (set QUILLMAR_BIN_DIR)`;
  try {
    execFileSync('which', ['WebKitWebDriver'], { stdio: 'ignore' });
  } catch {
    return 'WebKitWebDriver is not installed (package webkit2gtk-driver)';
  }
  return null;
}

/** Why a test that plays or records sound cannot run here: no private PulseAudio server (null when there is one). */
export function noSoundServer() {
  return process.env.PULSE_SERVER ? null : 'no PULSE_SERVER (run through scripts/test.sh, which starts a private PulseAudio server)';
}

async function waitUntil(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}
export { waitUntil };

/** Waits until `script` run in the app's page returns something truthy (a failing call counts as not yet), and returns it. */
export const pageUntil = (app, script, what, timeout = 30000, ...args) =>
  waitUntil(async () => (await app.execute(script, ...args).catch(() => null)) || null, { timeout, interval: 100, what });

/** The X11 window of the app showing the page (the largest of its visible windows). */
export function mainWindowId(pid) {
  const run = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  let best = null;
  for (const id of run('search', '--onlyvisible', '--class', '^Quillmar$').split('\n').filter(Boolean)) {
    try {
      if (Number(run('getwindowpid', id)) !== pid) continue;
      const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(run('getwindowgeometry', id)).map(Number);
      if (!best || w * h > best.area) best = { id, area: w * h };
    } catch {
      /* not a client window */
    }
  }
  return best?.id ?? null;
}

/** Resizes the main window through the window manager and waits until the page has the new size. */
export async function resizeWindow(app, [width, height]) {
  const id = await waitUntil(() => mainWindowId(app.pid), { what: 'the main window' });
  execFileSync('xdotool', ['windowsize', '--sync', id, String(width), String(height)], { stdio: 'ignore', timeout: 5000 });
  await pageUntil(app, 'return innerWidth === arguments[0] && innerHeight === arguments[1]', `a ${width}x${height} page`, 10000, width, height);
}

class WebDriverError extends Error {}

export class AppSession {
  constructor({ driver, port, dirs, keepDirs }) {
    this.driver = driver;
    this.base = `http://127.0.0.1:${port}`;
    this.dirs = dirs;
    this.keepDirs = keepDirs;
    this.sessionId = null;
    this.out = '';
    this.err = '';
    driver.stdout.on('data', (b) => (this.out += b));
    driver.stderr.on('data', (b) => (this.err += b));
    this.driverExited = new Promise((r) => driver.once('exit', r));
  }

  /** The app's standard output / standard error so far (WebKitWebDriver passes them through). */
  stdout() {
    return this.out;
  }
  stderr() {
    return this.err;
  }

  async waitForOutput(pattern, { stream = 'stdout', timeout = 10000 } = {}) {
    const test = (t) => (typeof pattern === 'string' ? t.includes(pattern) : pattern.test(t));
    return waitUntil(() => test(stream === 'stdout' ? this.out : this.err), { timeout, what: `${stream} ~ ${pattern}` });
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) throw new WebDriverError(`${method} ${path}: ${res.status} ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }

  session(path) {
    return `/session/${this.sessionId}${path}`;
  }

  /** Runs a synchronous script in the main page and answers its return value. */
  execute(script, ...args) {
    return this.request('POST', this.session('/execute/sync'), { script, args });
  }

  /** Runs an asynchronous script: its last argument is the callback that answers. */
  executeAsync(script, ...args) {
    return this.request('POST', this.session('/execute/async'), { script, args });
  }

  /**
   * Invokes a command through the page bridge. Answers { ok: true, value } or { ok: false, error } with the
   * rejection exactly as the page received it. `bytes` (an array of numbers) sends a binary payload instead.
   */
  invoke(cmd, args, { bytes } = {}) {
    return this.executeAsync(
      `const [cmd, args, bytes, done] = arguments;
       const payload = bytes ? new Uint8Array(bytes) : args;
       window.__QUILLMAR_IPC__.invoke(cmd, payload).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error }));`,
      cmd,
      args ?? {},
      bytes ?? null,
    );
  }

  /** Emits an event from the page through the bridge. */
  emit(event, payload = null) {
    return this.executeAsync(
      `const [event, payload, done] = arguments;
       window.__QUILLMAR_IPC__.emit(event, payload).then(() => done(true), (e) => done(String(e)));`,
      event,
      payload,
    );
  }

  /** Starts recording an event in the page; read it with events(name). */
  async record(event) {
    return this.executeAsync(
      `const [event, done] = arguments;
       window.__e2eEvents = window.__e2eEvents || {};
       window.__e2eEvents[event] = window.__e2eEvents[event] || [];
       window.__QUILLMAR_IPC__.listen(event, (e) => window.__e2eEvents[event].push(e)).then(() => done(true), (e) => done(String(e)));`,
      event,
    );
  }

  async events(event) {
    return this.execute(`return (window.__e2eEvents && window.__e2eEvents[arguments[0]]) || [];`, event);
  }

  url() {
    return this.request('GET', this.session('/url'));
  }
  navigate(url) {
    return this.request('POST', this.session('/url'), { url });
  }
  windowRect() {
    return this.request('GET', this.session('/window/rect'));
  }
  title() {
    return this.request('GET', this.session('/title'));
  }
  async screenshot() {
    return Buffer.from(await this.request('GET', this.session('/screenshot')), 'base64');
  }
  async findElement(css) {
    const el = await this.request('POST', this.session('/element'), { using: 'css selector', value: css });
    return Object.values(el)[0];
  }
  click(elementId) {
    return this.request('POST', this.session(`/element/${elementId}/click`), {});
  }
  type(elementId, text) {
    return this.request('POST', this.session(`/element/${elementId}/value`), { text });
  }

  /** The app's process id (a child of the driver). */
  appPid() {
    return childrenOf(this.driver.pid).find((c) => c.name === 'quillmar')?.pid ?? null;
  }

  /** Whether the app process still runs (a zombie counts as ended). */
  appRunning(pid = this.pid) {
    return running(pid);
  }

  async waitForAppExit(timeout = 15000) {
    await waitUntil(() => !this.appRunning(), { timeout, what: 'the app to end' });
    // The app's last lines are already in the pipe when it ends, but the poll that saw it gone ran in the timer
    // phase, before this turn's I/O: let the loop read them before a caller looks at stdout().
    await new Promise((r) => setImmediate(r));
    await new Promise((r) => setImmediate(r));
  }

  /** X11 id of the app's toplevel window of the given size (the main window is 1200x800). */
  async windowId({ width = 1200, height = 800 } = {}) {
    return waitUntil(
      () => {
        let ids = [];
        try {
          ids = execFileSync('xdotool', ['search', '--onlyvisible', '--class', '^Quillmar$'], {
            encoding: 'utf8',
            stdio: ['ignore', 'pipe', 'ignore'],
          })
            .split('\n')
            .filter(Boolean);
        } catch {
          return null;
        }
        for (const id of ids) {
          try {
            const pid = execFileSync('xdotool', ['getwindowpid', id], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
            if (Number(pid) !== this.pid) continue;
            const geo = execFileSync('xdotool', ['getwindowgeometry', id], { encoding: 'utf8' });
            if (geo.includes(`Geometry: ${width}x${height}`)) return id;
          } catch {
            /* not a client window */
          }
        }
        return null;
      },
      { what: 'the main window' },
    );
  }

  /** Asks the window manager to close the main window, as a click on its close button does. */
  async closeMainWindow() {
    const id = await this.windowId();
    execFileSync('xdotool', ['windowactivate', '--sync', id], { timeout: 5000, stdio: 'ignore' });
    execFileSync('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { stdio: 'ignore' });
  }

  /** Ends the session (the app ends with its window) and the driver; removes the private folders. */
  async quit() {
    if (this.sessionId) {
      try {
        await this.request('DELETE', this.session(''));
      } catch {
        /* the app may have ended already */
      }
      this.sessionId = null;
    }
    // Let the app finish its exit handling (its last lines) before the driver goes.
    if (this.pid) await this.waitForAppExit(10000).catch(() => {});
    this.driver.kill('SIGTERM');
    await Promise.race([this.driverExited, sleep(3000)]);
    if (this.pid && this.appRunning()) process.kill(this.pid, 'SIGKILL');
    if (!this.keepDirs) {
      // The web process may still be writing its caches for a moment.
      for (const d of Object.values(this.dirs)) {
        try {
          rmSync(d, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        } catch {
          /* left for the system's temp clean-up */
        }
      }
    }
  }
}

/**
 * Starts WebKitWebDriver and a session of the app (`quillmar --automation`), waits for the main page and its
 * bridge. Options: env (extra environment), args (extra app arguments), keepDirs (leave the XDG folders),
 * binary (another copy of the app, e.g. one in an install folder of the test's own).
 */
export async function launchApp({ env = {}, args = [], keepDirs = false, binary = appBinary, dirs = null } = {}) {
  // `dirs`: the folders of an earlier session (kept with keepDirs), for a start of the app again on its data.
  if (!dirs) {
    dirs = {
      data: mkdtempSync(join(tmpdir(), 'qm-e2e-data-')),
      config: mkdtempSync(join(tmpdir(), 'qm-e2e-config-')),
      cache: mkdtempSync(join(tmpdir(), 'qm-e2e-cache-')),
    };
    installFakeBrowser(dirs);
  }
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      // The folders go when the test ends; a shader cache would only complain about that.
      MESA_SHADER_CACHE_DISABLE: 'true',
      ...env,
    },
  });
  const app = new AppSession({ driver, port, dirs, keepDirs });
  await waitUntil(
    async () => {
      try {
        return (await fetch(`${app.base}/status`)).ok;
      } catch {
        return false;
      }
    },
    { timeout: 10000, what: 'WebKitWebDriver' },
  );
  const session = await app.request('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } },
    },
  });
  app.sessionId = session.sessionId;
  app.pid = app.appPid();
  // However long a loaded machine takes to load it: how soon is the start-up benchmark's to say.
  await waitUntil(
    () => app.execute('return document.readyState === "complete" && !!window.__QUILLMAR_IPC__').catch(() => false),
    { timeout: 60000, what: 'the main page' },
  );
  return app;
}

// Links the app hands to the system browser land in a file instead of starting a real browser: a desktop entry
// in the private data folder, made the default for http, https and mailto.
function installFakeBrowser(dirs) {
  const apps = join(dirs.data, 'applications');
  mkdirSync(apps, { recursive: true });
  const log = join(dirs.data, 'opened-urls.txt');
  // Beside each link, what the opened program found of the shell's own web process settings.
  const env = join(dirs.data, 'opened-env.txt');
  writeFileSync(
    join(apps, 'qm-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=e2e browser\n` +
      `Exec=sh -c 'echo "$1" >> ${log}; echo "\${JSC_numberOfGCMarkers-unset}" >> ${env}' sh %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\nNoDisplay=true\n',
  );
  const defaults = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto', 'inode/directory']
    .map((m) => `${m}=qm-e2e-browser.desktop`)
    .join('\n');
  writeFileSync(join(dirs.config, 'mimeapps.list'), `[Default Applications]\n${defaults}\n`);
}

/** What the app handed to the system browser so far (one URL a line). */
export const openedUrls = (app) => linesOf(join(app.dirs.data, 'opened-urls.txt'));

/** For each opened link, the value of JSC_numberOfGCMarkers the opened program started with ("unset" if none). */
export const openedEnvironment = (app) => linesOf(join(app.dirs.data, 'opened-env.txt'));

/** The non-empty lines of a file the stand-in browser writes; none before it has written any. */
function linesOf(path) {
  try {
    return readFileSync(path, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

/** Paths of the app's per-user data for a session: $XDG_DATA_HOME/sh.quillmar.app. */
export function appDataDir(app) {
  return join(app.dirs.data, 'sh.quillmar.app');
}
