// The desktop around the app in the dictation and microphone tests: the helper programs built with the dictation
// tests, the X selections, which window has the focus, a GTK text field in a process of its own, a microphone, and
// dictation armed as a user arms it.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binDir, cannotRun, launchApp, sleep, waitUntil } from './app.mjs';

export const textFieldFixture = join(binDir, 'quillmar-text-field-fixture');
export const xkeysTool = join(binDir, 'quillmar-xkeys');
export const clipTool = join(binDir, 'quillmar-clip-tool');

export function has(cmd) {
  try {
    execFileSync('which', [cmd], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** Why a desktop test cannot run here (null when it can): the app's own reasons, a helper program that was not
 * built, or a desktop program that is not installed. */
export function cannotRunOnDesktop({ tools = [], programs = [] } = {}) {
  const reason = cannotRun();
  if (reason) return reason;
  for (const tool of tools) if (!existsSync(tool)) return `no ${tool} (build the dictation tests)`;
  for (const p of programs) if (!has(p)) return `${p} is not installed (scripts/deps.sh --test)`;
  return null;
}

/** Presses and releases keys through XTest: keys('down', 'Control_R', 'up', 'Control_R'). */
export const keys = (...steps) => execFileSync(xkeysTool, steps);

/** The pid of the window that has the focus, 0 when none can be told. */
export function activePid() {
  try {
    const id = execFileSync('xdotool', ['getactivewindow'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return Number(execFileSync('xdotool', ['getwindowpid', id.trim()], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    return 0;
  }
}

/**
 * Copies `text` to an X selection ('clipboard' or 'primary') as a user's program would: xclip stays to serve it.
 * Returns once xclip owns the selection: its parent ends before the child that serves has told the server.
 */
export function selectionSet(selection, text) {
  const atom = selection.toUpperCase();
  const before = selectionOwner(atom);
  const dir = mkdtempSync(join(tmpdir(), 'qm-clip-'));
  writeFileSync(join(dir, 'in'), text);
  execFileSync('sh', ['-c', `xclip -selection ${selection} -i < '${join(dir, 'in')}' >/dev/null 2>&1`]);
  rmSync(dir, { recursive: true, force: true });
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (const until = Date.now() + 10000; ; Atomics.wait(pause, 0, 0, 10)) {
    const owner = selectionOwner(atom);
    if (owner !== 0 && owner !== before) return;
    if (Date.now() > until) throw new Error(`xclip did not take the ${selection} selection within 10 s`);
  }
}

/** What the selection holds (as `target` when given; a Buffer with `bytes`), or nothing when nobody owns it. */
export function selectionGet(selection, { target = null, bytes = false } = {}) {
  const as = target ? ` -t '${target}'` : '';
  return execFileSync('sh', ['-c', `xclip -selection ${selection} -o${as} 2>/dev/null || true`], { encoding: bytes ? 'buffer' : 'utf8' });
}

/** The owner window of an X selection (0 when none). */
export const selectionOwner = (selection) => Number(execFileSync(clipTool, ['owner', selection], { encoding: 'utf8' }));

/**
 * Starts the text field program and waits until its window has the focus. Its text is written to a file in `dir`
 * (a folder of its own, removed on stop, when none is given). With `clipboard` ({ text, image?: a PNG file }) the
 * program first owns the clipboard with them, as the user's last copy.
 */
export async function startTextField({ dir, clipboard } = {}) {
  const own = !dir;
  const folder = dir ?? mkdtempSync(join(tmpdir(), 'qm-field-'));
  const out = join(folder, 'text');
  rmSync(out, { force: true });
  const args = clipboard ? [out, '', clipboard.text, clipboard.image ?? ''] : [out];
  const child = spawn(textFieldFixture, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((res, rej) => {
    child.stdout.once('data', res);
    child.once('exit', (code) => rej(new Error(`the text field fixture ended before it was ready (exit ${code})`)));
  });
  await waitUntil(() => activePid() === child.pid, { what: 'the text field to have the focus' });
  return {
    pid: child.pid,
    text: () => (existsSync(out) ? readFileSync(out, 'utf8') : ''),
    stop: () => {
      child.kill('SIGTERM');
      if (own) rmSync(folder, { recursive: true, force: true });
    },
  };
}

/**
 * Makes the private PulseAudio server's default source a microphone named `${name}_in` that hears what plays on the
 * null sink `name` (WebKit lists no monitor source as a microphone, so the source is remapped from the monitor).
 * Like a real microphone it delivers sound all the time: silence plays into the sink while it exists, since a
 * null sink nobody plays into wakes up to 2 s after a recording starts on its monitor and drops what came before.
 * Answers the function that undoes all of it.
 */
export function virtualMicrophone(name) {
  const oldSource = execFileSync('pactl', ['get-default-source']).toString().trim();
  const modules = [];
  let hum = null;
  const undo = () => {
    hum?.kill('SIGTERM');
    execFileSync('pactl', ['set-default-source', oldSource]);
    for (const m of modules.reverse()) execFileSync('pactl', ['unload-module', m]);
  };
  try {
    const load = (...args) => modules.push(execFileSync('pactl', ['load-module', ...args]).toString().trim());
    load('module-null-sink', `sink_name=${name}`);
    load('module-remap-source', `master=${name}.monitor`, `source_name=${name}_in`);
    execFileSync('pactl', ['set-default-source', `${name}_in`]);
    const silence = ['--raw', '--format=s16le', '--rate=48000', '--channels=2', '--latency-msec=20', '/dev/zero'];
    hum = spawn('pacat', ['--playback', '-d', name, ...silence], { stdio: 'ignore' });
  } catch (e) {
    undo();
    throw e;
  }
  return undo;
}

/**
 * Makes the private PulseAudio server's default source a microphone (see virtualMicrophone) that hears `sentence`
 * (spoken by espeak-ng into a WAV in `dir`) over and over. Answers the function that undoes all of it.
 */
export function speakIntoMicrophone(name, sentence, dir) {
  const wav = join(dir, `${name}.wav`);
  execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, sentence]);
  const undoMicrophone = virtualMicrophone(name);
  const speaker = spawn('sh', ['-c', `while true; do paplay -d ${name} "${wav}"; sleep 0.3; done`], { stdio: 'ignore', detached: true });
  return () => {
    process.kill(-speaker.pid, 'SIGTERM');
    undoMicrophone();
  };
}

/** Recording streams of the app's processes (the app `pid` and its children) on the PulseAudio server. */
export function appRecordings(pid) {
  const text = execFileSync('pactl', ['list', 'source-outputs'], { encoding: 'utf8' });
  return text.split(/\n(?=Source Output #)/).filter((o) => o.includes(`application.process.id = "${pid}"`)).length;
}

/**
 * Watches the app's recording streams from now on, asking the sound server over and over. `opened` is the time of
 * the first answer that showed a stream (the app had opened it by then), `closed` the time of the first answer after
 * that without one (it had closed it by then): the ends of a take as the app had them, in this process's clock, however
 * late a loaded machine delivers the keys that start and end it. `stop()` ends the watch.
 */
export function watchRecording(pid) {
  const watch = { opened: null, closed: null, stopped: false, stop: () => (watch.stopped = true) };
  const ask = () =>
    new Promise((resolve) =>
      execFile('pactl', ['list', 'source-outputs'], { encoding: 'utf8' }, (error, text) =>
        resolve(error ? null : text.split(/\n(?=Source Output #)/).filter((o) => o.includes(`application.process.id = "${pid}"`)).length),
      ),
    );
  (async () => {
    while (!watch.stopped && watch.closed === null) {
      const n = await ask();
      const now = Date.now();
      if (n === null) continue;
      if (n > 0 && watch.opened === null) watch.opened = now;
      if (n === 0 && watch.opened !== null) watch.closed = now;
    }
  })();
  return watch;
}

/**
 * Arms dictation in the app as a user does: on the capture settings, the global shortcut switched on and the
 * readiness panel's models downloaded. Answers once the panel has left (both models installed).
 */
export async function armDictation(app, { modelsTimeout = 120000 } = {}) {
  await waitUntil(async () => {
    await app.execute(`window.history.pushState({}, '', '/settings/captures'); window.dispatchEvent(new PopStateEvent('popstate'));`);
    await sleep(250);
    return app.execute(`return !!document.getElementById('hotkeyEnabled')`);
  }, { timeout: 30000, what: 'the capture settings' });
  await app.execute(`document.getElementById('hotkeyEnabled').click()`);
  const buttons = `[...document.querySelectorAll('[data-testid="readiness-panel"] button')]`;
  await waitUntil(() => app.execute(`return ${buttons}.some((b) => b.textContent.includes('Download'))`), {
    timeout: 20000,
    what: 'the readiness panel with its Download buttons',
  });
  // Both rows met: the panel leaves the side column once everything is ready. A row's Download is pressed whenever
  // it shows enabled, but not again within 15 s of its last press (its request may still be on its way): on a loaded
  // machine a press can land before the button is live, or on the first row's button again, and a model never asked
  // for is never installed.
  await waitUntil(async () => {
    const gone = await app.execute(
      `const pressed = (window.__armPressed ??= new Map());
       ${buttons}.forEach((b) => {
         if (b.textContent.trim() !== 'Download' || b.disabled) return;
         let row = b;
         while (row && !row.querySelector('.font-medium')) row = row.parentElement;
         const key = row?.querySelector('.font-medium')?.textContent ?? '';
         if (Date.now() - (pressed.get(key) ?? 0) < 15000) return;
         pressed.set(key, Date.now());
         b.click();
       });
       return !document.querySelector('[data-testid="readiness-panel"]')`,
    );
    if (!gone) await sleep(500);
    return gone;
  }, {
    timeout: modelsTimeout,
    what: 'both readiness models installed',
  });
}

/**
 * Starts the app on the real capture devices and arms dictation once its routes are there. The pill's page reports
 * its stages (errors with the text it shows) to the main page, whose storage it shares; the captures made and those
 * stages are recorded as events.
 */
export async function launchDictationApp(options = {}) {
  const app = await launchApp({ ...options, env: { QUILLMAR_REAL_CAPTURE_DEVICES: '1', ...options.env } });
  await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), {
    timeout: 60000,
    what: 'the routes after the backend started',
  });
  await armDictation(app, { modelsTimeout: 300000 });
  await app.execute(`localStorage.setItem('quillmar.traceDictation', '1')`);
  await app.record('capture:created');
  await app.record('dictate:trace');
  return app;
}
