// Dictation through the interface, in the real app: the readiness models installed from the settings' readiness
// panel and the global shortcut switched on there arm the hotkey (nothing is invoked by the test); the default
// chord held with XTest while a GTK text field has the focus starts a take in the pill window; a new push-to-talk
// chord saved with the chord picker re-arms it: the new chord starts a take, the old one no longer does.
//
// Not covered yet: the take's audio reaching the backend and the paste. Under WebKitWebDriver the web views get
// WebKit's mock capture devices and this WebKitGTK has no MediaRecorder, so the end of the road (transcript in the
// field, clipboard with text and image restored, release→text benchmark) still waits for a microphone path that
// works in an automated session.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binDir, cannotRun, launchApp, sleep, waitUntil } from './lib/app.mjs';

const xkeys = join(binDir, 'quillmar-xkeys');
const fixture = join(binDir, 'quillmar-text-field-fixture');

function has(cmd) {
  try {
    execFileSync('which', [cmd], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function cannotRunHere() {
  const reason = cannotRun();
  if (reason) return reason;
  for (const tool of [xkeys, fixture]) if (!existsSync(tool)) return `no ${tool} (build the dictation tests)`;
  if (!has('xdotool')) return 'xdotool is not installed';
  return null;
}

const keys = (...steps) => execFileSync(xkeys, steps);

function activePid() {
  try {
    const id = execFileSync('xdotool', ['getactivewindow'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return Number(execFileSync('xdotool', ['getwindowpid', id.trim()], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    return 0;
  }
}

async function startTextField(dir) {
  const out = join(dir, 'text');
  const child = spawn(fixture, [out], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((res) => child.stdout.once('data', res));
  await waitUntil(() => activePid() === child.pid, { what: 'the text field to have the focus' });
  return {
    pid: child.pid,
    stop: () => child.kill('SIGTERM'),
  };
}

/** Client-side navigation: the sidebar's links and the router, without reloading the page. */
async function go(app, path) {
  await app.execute(`window.history.pushState({}, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate'));`, path);
  await waitUntil(async () => (await app.execute(`return location.pathname`)) === path, { what: `the page at ${path}` });
}

const text = (app, css) => app.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join('\\n');`, css);

async function clickButton(app, label) {
  const clicked = await app.execute(
    `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
     if (b) b.click();
     return !!b;`,
    label,
  );
  assert.ok(clicked, `a button "${label}"`);
}

async function hold(chord, ms = 2500) {
  keys(...chord.flatMap((k) => ['down', k]));
  await sleep(ms);
  const released = Date.now();
  keys(...[...chord].reverse().flatMap((k) => ['up', k]));
  return released;
}

describe('dictation through the interface', { skip: cannotRunHere() ?? false }, () => {
  let app;
  let dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'qm-dictui-'));
    app = await launchApp();
    await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), {
      timeout: 60000,
      what: 'the routes after the backend started',
    });
  });
  after(async () => {
    keys('up', 'Shift_R', 'up', 'Control_R', 'up', 'Alt_L', 'up', 'k');
    await app?.quit();
    rmSync(dir, { recursive: true, force: true });
  });

  test('the readiness panel installs the models, and the shortcut switched on arms the default chord', async () => {
    await go(app, '/settings/captures');
    await waitUntil(() => app.execute(`return !!document.getElementById('hotkeyEnabled')`), { what: 'the capture settings' });
    await app.execute(`document.getElementById('hotkeyEnabled').click()`);
    await waitUntil(async () => (await text(app, '[data-testid="readiness-panel"] button')).includes('Download'), {
      timeout: 20000,
      what: 'the readiness panel with its Download buttons',
    });
    for (let i = 0; i < 2; i++) {
      await waitUntil(() => app.execute(`return [...document.querySelectorAll('[data-testid="readiness-panel"] button')].some((b) => b.textContent.includes('Download') && !b.disabled)`), { timeout: 30000, what: 'a Download button' }).catch(() => null);
      await app.execute(`const b = [...document.querySelectorAll('[data-testid="readiness-panel"] button')].find((b) => b.textContent.trim() === 'Download' && !b.disabled); if (b) b.click();`);
      await sleep(500);
    }
    // Both rows met: the panel leaves the side column once everything is ready.
    await waitUntil(() => app.execute(`return !document.querySelector('[data-testid="readiness-panel"]')`), {
      timeout: 120000,
      what: 'both readiness models installed',
    });

    await app.record('dictate:start');
    await app.record('dictate:stop');
    const field = await startTextField(dir);
    try {
      await hold(['Control_R', 'Shift_R'], 1500);
      await waitUntil(async () => (await app.events('dictate:start')).length === 1, { what: 'the default chord to start a take' });
      const [start] = await app.events('dictate:start');
      assert.equal(start.payload.focus?.pid, field.pid, JSON.stringify(start.payload));
      await waitUntil(async () => (await app.events('dictate:stop')).length === 1, { what: 'the release to stop it' });
    } finally {
      field.stop();
    }
  });

  test('a new push-to-talk chord re-arms the hotkey: the new chord starts a take, the old one does not', async () => {
    await app.execute(`window.__e2eEvents['dictate:start'] = []`);
    await go(app, '/settings/captures');
    await waitUntil(() => app.execute(`return !!document.getElementById('hotkeyEnabled')`), { what: 'the capture settings' });
    await app.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Change').click()`);
    await waitUntil(() => app.execute(`return !!document.querySelector('[data-testid="chord-capture"]')`), { what: 'the chord picker' });
    // The picker reads the page's own key events; the dictate chord must not fire while it records.
    await app.execute(
      `for (const [type, code, key] of [['keydown', 'AltLeft', 'Alt'], ['keydown', 'KeyK', 'k'], ['keyup', 'KeyK', 'k'], ['keyup', 'AltLeft', 'Alt']])
         window.dispatchEvent(new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true }));`,
    );
    await clickButton(app, 'Save');
    await waitUntil(async () => (await text(app, 'kbd')).includes('AltL'), { what: 'the new chord on the settings' });
    await sleep(500);

    const field = await startTextField(dir);
    try {
      await hold(['Control_R', 'Shift_R'], 800);
      await sleep(500);
      assert.equal((await app.events('dictate:start')).length, 0, 'the old chord no longer starts a take');
      await hold(['Alt_L', 'k'], 1500);
      await waitUntil(async () => (await app.events('dictate:start')).length === 1, { what: 'the new chord to start a take' });
    } finally {
      field.stop();
    }
  });
});
