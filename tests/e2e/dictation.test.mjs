// Dictation in the real app: the global chord shows the pill and starts/stops dictation in the page; the paste
// types into another application's text field and leaves the clipboard as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchApp, sleep, waitUntil } from './lib/app.mjs';
import {
  activePid,
  cannotRunOnDesktop,
  clipTool,
  keys,
  selectionGet,
  selectionSet,
  startTextField,
  textFieldFixture,
  xkeysTool,
} from './lib/desktop.mjs';

const cannotRunDictation = () => cannotRunOnDesktop({ tools: [xkeysTool, textFieldFixture, clipTool], programs: ['xclip'] });

function windowOrigin(name) {
  const info = execFileSync('xwininfo', ['-name', name], { encoding: 'utf8' });
  const x = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const y = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  return { x, y };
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
    // 1920x1080: centred, 4 % down. A hide the pill's page sent as it loaded may reach the shell after its show; the
    // page then shows the pill again as it hears of the take.
    const place = { x: 750, y: 43 };
    let origin;
    await waitUntil(() => JSON.stringify((origin = windowOrigin('Quillmar Dictate'))) === JSON.stringify(place), {
      timeout: 5000,
      what: 'the pill at its place',
    }).catch(() => {});
    assert.deepEqual(origin, place);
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
    selectionSet('clipboard', 'what the user had copied');
    const focus = { pid: field.pid, bundle_id: 'quillmar-text-field-fixture', role: null };
    const pasted = await app.invoke('paste_final_text', { text: 'dictated words', focus });
    assert.deepEqual(pasted, { ok: true, value: true });
    await waitUntil(() => field.text() === 'dictated words', { what: 'the text in the field' });
    assert.equal(selectionGet('clipboard'), 'what the user had copied');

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
