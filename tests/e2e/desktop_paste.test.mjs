// Dictation's paste against real desktop programs: terminals (xterm pastes PRIMARY with Shift+Insert, st takes
// Ctrl+Shift+V), a GTK text field under a keyboard layout without Latin letters, a copy made while a slow owner
// serves the snapshot, and the clipboard after the app has ended, with and without a clipboard manager.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, sleep, waitUntil } from './lib/app.mjs';
import {
  activePid,
  cannotRunOnDesktop,
  clipTool,
  selectionGet,
  selectionOwner,
  selectionSet,
  startTextField,
  textFieldFixture,
} from './lib/desktop.mjs';

const TEXT = 'echo Grüße, мир — ✓ naïve';

const cannotRunHere = (...programs) =>
  cannotRunOnDesktop({ tools: [textFieldFixture, clipTool], programs: ['xclip', 'xdotool', 'setxkbmap', ...programs] });

/** Our detached clipboard keepers that are alive. */
function keepers() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (argv[1] !== '--keep-clipboard' || !/quillmar$/.test(argv[0])) continue;
      // Only this display's: another test run on the machine has keepers of its own.
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (env.includes(`DISPLAY=${process.env.DISPLAY}`)) out.push(Number(name));
    } catch {
      /* ended meanwhile */
    }
  }
  return out;
}

// A terminal whose shell hands every byte it receives, raw, to a file: a stray ^V shows as the byte 0x16.
async function startTerminal(program) {
  const dir = mkdtempSync(join(tmpdir(), 'qm-term-'));
  const out = join(dir, 'typed');
  const script = `stty raw -echo; exec cat > '${out}'`;
  const args = program === 'xterm' ? ['-u8', '-e', 'sh', '-c', script] : ['-e', 'sh', '-c', script];
  const child = spawn(program, args, { stdio: 'ignore', env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  await waitUntil(() => existsSync(out) && activePid() === child.pid, { timeout: 15000, what: `${program} to start` });
  return {
    pid: child.pid,
    typed: () => readFileSync(out),
    stop: () => {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const paste = (app, pid, text) => app.invoke('paste_final_text', { text, focus: { pid, bundle_id: null, role: null } });

describe('paste into real programs', { skip: cannotRunHere('xterm', 'st') ?? false }, () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.quit();
  });

  for (const program of ['xterm', 'st']) {
    test(`${program}: the text arrives without a control character and the selections come back`, async () => {
      const term = await startTerminal(program);
      try {
        selectionSet('clipboard', 'what the user had copied');
        selectionSet('primary', 'what the user had selected');
        await waitUntil(() => activePid() === term.pid, { what: `${program} to have the focus again` });
        assert.deepEqual(await paste(app, term.pid, TEXT), { ok: true, value: true });
        await waitUntil(() => term.typed().toString('utf8') === TEXT, {
          what: `the text in ${program}`,
        }).catch((e) => assert.fail(`${e.message}; got ${JSON.stringify(term.typed().toString('utf8'))}`));
        assert.equal(term.typed().indexOf(0x16), -1, 'a ^V reached the terminal');
        assert.equal(selectionGet('clipboard'), 'what the user had copied');
        assert.equal(selectionGet('primary'), 'what the user had selected');
      } finally {
        term.stop();
      }
    });
  }

  test('a GTK text field under a Russian-only layout gets the text', async () => {
    const layout = /layout:\s+(\S+)/.exec(execFileSync('setxkbmap', ['-query'], { encoding: 'utf8' }))?.[1] ?? 'us';
    execFileSync('setxkbmap', ['ru']);
    const field = await startTextField();
    try {
      selectionSet('clipboard', 'copied before');
      const pasted = await paste(app, field.pid, 'Привет, world ✓');
      assert.deepEqual(pasted, { ok: true, value: true });
      await waitUntil(() => field.text() === 'Привет, world ✓', { what: 'the text in the field' });
      assert.equal(selectionGet('clipboard'), 'copied before');
    } finally {
      field.stop();
      execFileSync('setxkbmap', [layout]);
    }
  });

  test('a copy made while a slow owner serves the snapshot survives the paste', async () => {
    const field = await startTextField();
    // The owner answers only 600 ms after it was asked; meanwhile another program copies.
    const owner = spawn(clipTool, ['slow-owner', 'the older copy', '600', "printf 'the newer copy' | xclip -selection clipboard -i"], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    try {
      await new Promise((res) => owner.stdout.once('data', res));
      await waitUntil(() => activePid() === field.pid, { what: 'the text field to have the focus again' });
      assert.deepEqual(await paste(app, field.pid, 'dictated'), { ok: true, value: true });
      await waitUntil(() => field.text() === 'dictated', { what: 'the text in the field' });
      assert.equal(selectionGet('clipboard'), 'the newer copy');
    } finally {
      owner.kill('SIGTERM');
      field.stop();
    }
  });

  test('without a clipboard manager the restored clipboard outlives the app', async () => {
    assert.equal(selectionOwner('CLIPBOARD_MANAGER'), 0, 'a clipboard manager runs on this display');
    const field = await startTextField();
    try {
      selectionSet('clipboard', 'kept after the app ended');
      assert.deepEqual(await paste(app, field.pid, 'words'), { ok: true, value: true });
      await waitUntil(() => field.text() === 'words', { what: 'the text in the field' });
    } finally {
      field.stop();
    }
    await app.quit();
    app = null;
    assert.equal(selectionGet('clipboard'), 'kept after the app ended');
    assert.equal(keepers().length, 1);
    // It steps aside as soon as another program copies.
    selectionSet('clipboard', 'a later copy');
    await waitUntil(() => keepers().length === 0, { what: 'the keeper to end' });
    assert.equal(selectionGet('clipboard'), 'a later copy');
  });
});

// Two managers: our fixture, which saves through the ICCCM hand-over (so no keeper is left), and the desktop's
// xfce4-clipman, which owns CLIPBOARD_MANAGER without answering the hand-over (the keeper takes the contents then).
const managers = [
  { name: 'an ICCCM clipboard manager', command: clipTool, args: ['manager'], saves: true, needs: [] },
  { name: 'xfce4-clipman', command: 'xfce4-clipman', args: [], saves: false, needs: ['xfce4-clipman'] },
];
for (const m of managers) {
  test(`with ${m.name} running the clipboard outlives the app`, { skip: cannotRunHere(...m.needs) ?? false }, async () => {
    const manager = spawn(m.command, m.args, { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    manager.stdout.on('data', (b) => (out += b));
    let app;
    let field;
    try {
      await waitUntil(() => selectionOwner('CLIPBOARD_MANAGER') !== 0, { timeout: 30000, what: 'the clipboard manager' });
      app = await launchApp();
      field = await startTextField();
      selectionSet('clipboard', 'kept through the manager');
      assert.deepEqual(await paste(app, field.pid, 'words'), { ok: true, value: true });
      await waitUntil(() => field.text() === 'words', { what: 'the text in the field' });
      field.stop();
      field = null;
      await app.quit();
      app = null;
      assert.equal(selectionGet('clipboard'), 'kept through the manager');
      if (m.saves) {
        assert.match(out, /saved [1-9]/);
        assert.deepEqual(keepers(), []);
      } else {
        assert.equal(keepers().length, 1);
        selectionSet('clipboard', 'a later copy');
        await waitUntil(() => keepers().length === 0, { what: 'the keeper to end' });
      }
    } finally {
      field?.stop();
      await app?.quit();
      manager.kill('SIGTERM');
      await sleep(100);
    }
  });
}
