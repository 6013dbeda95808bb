// Dictation in the real app: the global chord shows the pill and starts/stops dictation in the page; the paste
// types into another application's text field and leaves the clipboard as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binDir, cannotRun, launchApp, sleep, waitUntil } from './lib/app.mjs';

const xkeys = join(binDir, 'quillmar-xkeys');
const fixture = join(binDir, 'quillmar-text-field-fixture');

function cannotRunDictation() {
  const reason = cannotRun();
  if (reason) return reason;
  for (const tool of [xkeys, fixture]) if (!existsSync(tool)) return `no ${tool} (build the dictation tests)`;
  try {
    execFileSync('which', ['xclip'], { stdio: 'ignore' });
  } catch {
    return 'xclip is not installed';
  }
  return null;
}

const keys = (...steps) => execFileSync(xkeys, steps);

function windowOrigin(name) {
  const info = execFileSync('xwininfo', ['-name', name], { encoding: 'utf8' });
  const x = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const y = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  return { x, y };
}

function activePid() {
  try {
    const id = execFileSync('xdotool', ['getactivewindow'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return Number(execFileSync('xdotool', ['getwindowpid', id.trim()], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    return 0;
  }
}

function clipboardSet(text) {
  const dir = mkdtempSync(join(tmpdir(), 'qm-clip-'));
  writeFileSync(join(dir, 'in'), text);
  execFileSync('sh', ['-c', `xclip -selection clipboard -i < '${join(dir, 'in')}' >/dev/null 2>&1`]);
  rmSync(dir, { recursive: true, force: true });
}
const clipboardGet = () =>
  execFileSync('sh', ['-c', 'xclip -selection clipboard -o 2>/dev/null || true'], { encoding: 'utf8' });

async function startTextField() {
  const dir = mkdtempSync(join(tmpdir(), 'qm-field-'));
  const out = join(dir, 'text');
  const child = spawn(fixture, [out], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((res) => child.stdout.once('data', res));
  return {
    pid: child.pid,
    text: () => (existsSync(out) ? readFileSync(out, 'utf8') : ''),
    stop: () => {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('the chord starts and stops dictation and shows the pill at its place', { skip: cannotRunDictation() ?? false }, async () => {
  const app = await launchApp();
  try {
    await app.record('dictate:start');
    await app.record('dictate:stop');
    // The page's own hotkey sync disarms the hotkey once the capture settings arrive (the shortcut is off in a
    // fresh profile): arm it only after that, or the page's answer would undo the test's.
    await waitUntil(() => app.execute('return window.__quillmarAutomation.hotkeySyncs() > 0'), {
      timeout: 60000,
      what: "the page's first hotkey sync",
    });
    const enabled = await app.invoke('enable_hotkey', {
      pushToTalk: ['ControlRight', 'ShiftRight'],
      toggleToTalk: ['ControlRight', 'ShiftRight', 'Space'],
    });
    assert.deepEqual(enabled, { ok: true, value: null });

    keys('down', 'Control_R', 'down', 'Shift_R');
    const started = await waitUntil(async () => (await app.events('dictate:start')).length > 0 && app.events('dictate:start'), {
      what: 'dictate:start',
    });
    assert.ok('focus' in started[0].payload, JSON.stringify(started[0]));
    assert.deepEqual(windowOrigin('Quillmar Dictate'), { x: 750, y: 43 }); // 1920x1080: centred, 4 % down
    assert.equal((await app.events('dictate:stop')).length, 0);

    keys('up', 'Shift_R', 'up', 'Control_R');
    await waitUntil(async () => (await app.events('dictate:stop')).length > 0, { what: 'dictate:stop' });
    assert.equal((await app.events('dictate:start')).length, 1);

    assert.deepEqual(await app.invoke('disable_hotkey'), { ok: true, value: null });
    keys('down', 'Control_R', 'down', 'Shift_R', 'up', 'Shift_R', 'up', 'Control_R');
    await sleep(300);
    assert.equal((await app.events('dictate:start')).length, 1);
  } finally {
    keys('up', 'Shift_R', 'up', 'Control_R'); // never leave a modifier held for the next test
    await app.quit();
  }
});

test('paste_final_text types into the other application and keeps the clipboard', { skip: cannotRunDictation() ?? false }, async () => {
  const app = await launchApp();
  const field = await startTextField();
  try {
    await waitUntil(() => activePid() === field.pid, { what: 'the text field to have the focus' });
    clipboardSet('what the user had copied');
    const focus = { pid: field.pid, bundle_id: 'quillmar-text-field-fixture', role: null };
    const pasted = await app.invoke('paste_final_text', { text: 'dictated words', focus });
    assert.deepEqual(pasted, { ok: true, value: true });
    await waitUntil(() => field.text() === 'dictated words', { what: 'the text in the field' });
    assert.equal(clipboardGet(), 'what the user had copied');

    const own = await app.invoke('paste_final_text', { text: 'nope', focus: [app.pid, 'quillmar', null] });
    assert.deepEqual(own, { ok: true, value: false });
    assert.equal(field.text(), 'dictated words');

    const invalid = await app.invoke('paste_final_text', { text: 'x', focus: null });
    assert.equal(invalid.ok, false);
    assert.match(invalid.error, /^invalid args `focus` for command `paste_final_text`: invalid type: null/);
  } finally {
    field.stop();
    await app.quit();
  }
});
