// The real app under Xvfb: the embedded page in its window, the bridge's answers and refusals, navigation
// limits, and the close handshake as the window manager triggers it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';

import { cannotRun, launchApp, openedEnvironment, openedUrls, sleep, waitUntil } from './lib/app.mjs';
import { webProcesses } from './lib/proc.mjs';

const skip = cannotRun() ?? false;

/** A loopback HTTP server that counts the requests it gets. */
async function countingServer() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.end('<!doctype html><p>foreign page</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, hits, url: `http://127.0.0.1:${server.address().port}` };
}

describe('the app and its bridge', { skip }, () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.quit();
  });

  test('shows the embedded page in a 1200x800 window with an empty title', async () => {
    assert.equal(await app.url(), 'quillmar://localhost/index.html');
    const rect = await app.windowRect();
    assert.equal(rect.width, 1200);
    assert.equal(rect.height, 800);
    assert.ok(await app.windowId({ width: 1200, height: 800 }));
    const page = await app.execute(`return {
      secure: window.isSecureContext, origin: location.origin, root: !!document.getElementById('root'),
      width: window.innerWidth, height: window.innerHeight }`);
    assert.deepEqual(page, { secure: true, origin: 'quillmar://localhost', root: true, width: 1200, height: 800 });
  });

  test('the main window cannot be made smaller than 800x600', async () => {
    const small = await app.request('POST', app.session('/window/rect'), { width: 500, height: 400 });
    assert.deepEqual([small.width, small.height], [800, 600]);
    const larger = await app.request('POST', app.session('/window/rect'), { width: 900, height: 700 });
    assert.deepEqual([larger.width, larger.height], [900, 700]);
    await app.request('POST', app.session('/window/rect'), { width: 1200, height: 800 });
  });

  test('the five fixed commands answer exactly', async () => {
    const cases = [
      ['is_system_audio_supported', { ok: true, value: true }],
      ['check_accessibility_permission', { ok: true, value: true }],
      ['check_input_monitoring_permission', { ok: true, value: true }],
      ['open_accessibility_settings', { ok: false, error: 'Accessibility settings pane is only implemented on macOS' }],
      ['open_input_monitoring_settings', { ok: false, error: 'Input Monitoring settings pane is only implemented on macOS' }],
    ];
    for (const [cmd, expected] of cases) assert.deepEqual(await app.invoke(cmd), expected, cmd);
  });

  test('unknown names and plug-in calls outside the capability are refused', async () => {
    const cases = [
      ['Is_system_audio_supported', 'Command Is_system_audio_supported not found'],
      ['is_system_audio_supported ', 'Command is_system_audio_supported  not found'],
      ['plugin:secret|read', 'Command plugin:secret|read not allowed by ACL'],
      ['plugin:fs|write_text_file_everywhere', 'Command plugin:fs|write_text_file_everywhere not allowed by ACL'],
      // the updater's grant names its four operations, nothing else
      ['plugin:updater|uninstall', 'Command plugin:updater|uninstall not allowed by ACL'],
    ];
    for (const [cmd, error] of cases) assert.deepEqual(await app.invoke(cmd), { ok: false, error }, cmd);
    assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, value: '0.5.0' });
    assert.deepEqual(await app.invoke('plugin:app|name'), { ok: true, value: 'Quillmar' });
    assert.deepEqual(await app.invoke('plugin:app|identifier'), { ok: true, value: 'sh.quillmar.app' });
  });

  test('argument decoding answers the framework texts', async (t) => {
    const names = await app.invoke('set_keep_server_running', { keepRunning: false });
    if (!names.ok && names.error.includes('not found')) return t.skip('set_keep_server_running is not registered yet');
    const cmd = 'set_keep_server_running';
    const prefix = 'invalid args `keepRunning` for command `set_keep_server_running`: ';
    const cases = [
      [{}, `${prefix}command ${cmd} missing required key keepRunning`],
      [{ keepRunning: 'yes' }, `${prefix}invalid type: string "yes", expected a boolean`],
      [{ keepRunning: null }, `${prefix}invalid type: null, expected a boolean`],
      [{ keepRunning: 1.5 }, `${prefix}invalid type: floating point \`1.5\`, expected a boolean`],
    ];
    for (const [args, error] of cases) assert.deepEqual(await app.invoke(cmd, args), { ok: false, error }, JSON.stringify(args));
    assert.deepEqual(await app.invoke(cmd, null, { bytes: [1, 2, 3] }), {
      ok: false,
      error: `${prefix}command ${cmd} expected a value for key keepRunning but the IPC call used a bytes payload`,
    });
    const capture = await app.invoke('start_system_audio_capture', { maxDurationSecs: -1 });
    if (!(capture.error ?? '').includes('not found')) {
      assert.deepEqual(capture, {
        ok: false,
        error: 'invalid args `maxDurationSecs` for command `start_system_audio_capture`: invalid value: integer `-1`, expected u32',
      });
      const big = await app.invoke('start_system_audio_capture', { maxDurationSecs: 4294967296 });
      assert.match(big.error, /invalid value: integer `4294967296`, expected u32$/);
    }
    const paste = await app.invoke('paste_final_text', { text: 'x', focus: null });
    if (!(paste.error ?? '').includes('not found')) {
      assert.equal(paste.ok, false);
      assert.match(paste.error, /^invalid args `focus` for command `paste_final_text`: invalid type: null, expected /);
    }
  });

  test('events go to listening pages and page emits reach them back', async () => {
    assert.equal(await app.record('e2e:ping'), true);
    assert.equal(await app.emit('e2e:ping', { n: 1, text: 'ä€' }), true);
    const got = await waitUntil(async () => {
      const e = await app.events('e2e:ping');
      return e.length ? e : null;
    });
    assert.equal(got[0].event, 'e2e:ping');
    assert.deepEqual(got[0].payload, { n: 1, text: 'ä€' });
  });

  test('pages of other origins get no bridge and no navigation', async () => {
    const foreign = await countingServer();
    try {
      // A frame of another origin is never loaded.
      await app.execute(`const f = document.createElement('iframe'); f.id = 'e2e-frame';
        f.src = arguments[0] + '/framed'; document.body.appendChild(f);`, foreign.url);
      // A navigation away from the app by script is refused.
      await app.execute(`location.href = arguments[0] + '/script';`, foreign.url);
      // A link the user follows opens in the system browser instead.
      await app.execute(`const a = document.createElement('a'); a.id = 'e2e-link'; a.textContent = 'docs';
        a.href = arguments[0] + '/top'; a.style = 'position:fixed;top:200px;left:200px;z-index:99999;font-size:40px';
        document.body.appendChild(a);`, foreign.url);
      await app.click(await app.findElement('#e2e-link'));
      await waitUntil(() => openedUrls(app).length > 0, { what: 'the link to reach the system browser' });
      await sleep(500);
      // The page's router may have moved from /index.html to / by now; either way it is still the app.
      assert.match(await app.url(), /^quillmar:\/\/localhost\/(index\.html)?$/);
      assert.deepEqual(foreign.hits, []);
      assert.deepEqual(openedUrls(app), [`${foreign.url}/top`]);
      // The browser starts without the settings the shell gave its own web process.
      await waitUntil(() => openedEnvironment(app).length > 0, { what: "the browser's environment" });
      assert.deepEqual(openedEnvironment(app), ['unset']);
      assert.equal(await app.execute('return !!window.__QUILLMAR_IPC__'), true);
    } finally {
      foreign.server.close();
    }
  });

  test('frames the page adds cannot reach the bridge, whatever their origin', async () => {
    // Each frame posts to the message handler itself (every frame of the page sees it), as the old plain text
    // and with a guessed key, asks for the bridge of its parent, and reports to the page.
    const probe = `<script>
      const post = (m) => { try { return window.webkit.messageHandlers.quillmar.postMessage(m).then(String, (e) => 'error ' + e); }
                            catch (e) { return Promise.resolve('throws ' + e.name); } };
      const text = (cmd, args) => JSON.stringify({ cmd, args });
      let parentBridge;
      try { parentBridge = typeof parent.__QUILLMAR_IPC__; } catch (e) { parentBridge = 'blocked'; }
      const upload = fetch('quillmar://localhost/__quillmar/bytes', { method: 'POST', body: new Uint8Array(70000),
                                  headers: { 'X-Quillmar-Key': '0123456789abcdef0123456789abcdef' } })
        .then((r) => r.text().then((t) => r.status + ' ' + t), (e) => 'error ' + e.name);
      Promise.all([
        upload,
        post(text('plugin:app|version', {})),
        post({ key: '', text: text('plugin:event|listen', { event: 'e2e:frame', handler: 1 }) }),
        post({ key: '0123456789abcdef0123456789abcdef', text: text('plugin:fs|write_file', { path: '/tmp/x', data: [1] }) }),
        post({ text: text('is_system_audio_supported', {}) }),
      ]).then(([uploaded, ...answers]) => parent.postMessage({ frame: window.name, own: typeof window.__QUILLMAR_IPC__,
                                                 parentBridge, uploaded,
                                                 answers: answers.map((a) => { try { return JSON.parse(a); } catch { return a; } }) }, '*'));
    <\/script>`;
    const reports = await app.executeAsync(`const [probe, done] = arguments;
      const reports = {};
      addEventListener('message', (e) => { if (e.data && e.data.frame) reports[e.data.frame] = e.data; });
      const add = (name, set) => { const f = document.createElement('iframe'); f.name = name; f.style.display = 'none';
                                   set(f); document.body.appendChild(f); };
      add('sandboxed', (f) => { f.sandbox = 'allow-scripts'; f.srcdoc = probe; });
      add('srcdoc', (f) => { f.srcdoc = probe; });
      const blob = URL.createObjectURL(new Blob([probe], { type: 'text/html' }));
      add('blob', (f) => { f.src = blob; });
      add('sandboxed-blob', (f) => { f.sandbox = 'allow-scripts'; f.src = blob; });
      add('data', (f) => { f.src = 'data:text/html,' + encodeURIComponent(probe); });
      setTimeout(() => done(reports), 3000);`, probe);
    const refused = { ok: false, error: "Only the app's own pages may use the bridge" };
    for (const name of ['sandboxed', 'srcdoc', 'blob', 'sandboxed-blob']) {
      const report = reports[name];
      assert.ok(report, `the ${name} frame ran its probe`);
      assert.deepEqual(report.answers, [refused, refused, refused, refused], name);
      assert.equal(report.own, 'undefined', `the ${name} frame has no bridge of its own`);
      // Nor can it post a body on the app's scheme: refused, or (opaque origins) not even let through.
      assert.match(report.uploaded, /^(403 Only the app's own pages may use the bridge|error TypeError)$/, name);
    }
    // Opaque origins cannot reach into the page; frames of the app's own origin share its bridge as its code does.
    assert.equal(reports.sandboxed.parentBridge, 'blocked');
    assert.equal(reports['sandboxed-blob'].parentBridge, 'blocked');
    assert.equal(reports.srcdoc.parentBridge, 'object');
    // A data: frame is a navigation away from the app's origin: it never loads.
    assert.equal(reports.data, undefined);
    assert.deepEqual(await app.invoke('is_system_audio_supported'), { ok: true, value: true });
  });

  test('a body posted on the app scheme without the view key is refused', async () => {
    // The page's own code, but without its bridge script's key: no header, a wrong key, the wrong method.
    const answers = await app.executeAsync(`const done = arguments[0];
      const url = location.origin + '/__quillmar/bytes';
      const tryIt = (init) => fetch(url, init).then((r) => r.text().then((t) => r.status + ' ' + t), (e) => 'error ' + e.name);
      Promise.all([
        tryIt({ method: 'POST', body: new Uint8Array(100) }),
        tryIt({ method: 'POST', body: new Uint8Array(100), headers: { 'X-Quillmar-Key': 'f'.repeat(32) } }),
        tryIt({ method: 'POST', body: new Uint8Array(100), headers: { 'X-Quillmar-Key': '' } }),
        tryIt({ method: 'GET' }),
        tryIt({ method: 'POST', body: new Uint8Array(100), headers: { 'X-Quillmar-Part': 'a1 0 2 200' } }),
      ]).then(done);`);
    const refused = "403 Only the app's own pages may use the bridge";
    assert.deepEqual(answers, [refused, refused, refused, refused, refused]);
    // The bridge itself still posts its large arrays there.
    assert.deepEqual(await app.executeAsync(`const done = arguments[0];
      window.__QUILLMAR_IPC__.invoke('plugin:event|emit', { event: 'e2e:none', payload: new Uint8Array(100000) })
        .then((v) => done({ ok: true, v: v ?? null }), (e) => done({ ok: false, e: String(e) }));`), { ok: true, v: null });
  });

  test('shell open accepts web links and refuses other targets', async () => {
    const refused = await app.invoke('plugin:shell|open', { path: '/etc/passwd' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^Refusing to open \/etc\/passwd/);
    const before = openedUrls(app).length;
    assert.deepEqual(await app.invoke('plugin:shell|open', { path: 'https://example.test/docs' }), { ok: true, value: null });
    await waitUntil(() => openedUrls(app).length > before, { what: 'the opened link' });
    assert.equal(openedUrls(app).at(-1), 'https://example.test/docs');
    await waitUntil(() => openedEnvironment(app).length > before, { what: "the browser's environment" });
    assert.equal(openedEnvironment(app).at(-1), 'unset');
  });

  test('the save dialog answers the chosen path, which write_file may then write once', async () => {
    const target = `${app.dirs.data}/saved-take.wav`;
    const saving = app.executeAsync(`const [dir, done] = arguments;
      const ipc = window.__QUILLMAR_IPC__;
      ipc.invoke('plugin:dialog|save', { options: { defaultPath: dir + '/take.wav', filters: [{ name: 'Audio', extensions: ['wav'] }] } })
        .then(async (path) => {
          const first = await ipc.invoke('plugin:fs|write_file', { path, data: [82, 73, 70, 70] });
          const second = await ipc.invoke('plugin:fs|write_file', { path, data: [0] }).then(() => 'written', (e) => e);
          done({ path, first, second });
        })
        .catch((e) => done({ error: String(e) }));`, app.dirs.data);
    await sleep(1500);  // the file chooser takes the focus
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '10', target]);
    execFileSync('xdotool', ['key', 'Return']);
    const result = await saving;
    assert.equal(result.path, target);
    assert.equal(result.first, null);
    assert.match(result.second, /only a path chosen in the save dialog can be written/);
    assert.deepEqual([...readFileSync(target)], [82, 73, 70, 70]);
  });

  test('a cancelled save dialog answers null', async () => {
    const saving = app.invoke('plugin:dialog|save', { options: { defaultPath: `${app.dirs.data}/never.wav` } });
    await sleep(1500);
    execFileSync('xdotool', ['key', 'Escape']);
    assert.deepEqual(await saving, { ok: true, value: null });
    assert.equal(existsSync(`${app.dirs.data}/never.wav`), false);
  });

  test('write_file refuses a path the save dialog did not return', async () => {
    const res = await app.invoke('plugin:fs|write_file', { path: `${app.dirs.data}/x.bin`, data: [1, 2, 3] });
    assert.equal(res.ok, false);
    assert.match(res.error, /only a path chosen in the save dialog can be written/);
  });
});

// The page of the main window answers the handshake itself. To have it not answer, the shell is told that the
// page no longer listens to `window-close-requested` (the event then never reaches it).
async function silencePage(app) {
  const res = await app.invoke('plugin:event|unlisten', { event: 'window-close-requested', eventId: 0 });
  assert.equal(res.ok, true);
}

/** Stops the web processes of the app (the pages of both windows) (SIGSTOP); answers their ids. */
function freezeWebProcesses(app) {
  const pids = webProcesses(app.pid);
  assert.ok(pids.length >= 1, 'the web process');
  for (const pid of pids) process.kill(pid, 'SIGSTOP');
  return pids;
}

function thaw(pid) {
  try {
    process.kill(pid, 'SIGCONT');
  } catch {
    /* gone with the app */
  }
}

describe('the close handshake', { skip }, () => {
  test('a page that answers lets the window close at once, and the app ends', async () => {
    const app = await launchApp();
    try {
      // The page's boot subscribes to the close request before it asks for the backend; once that answer is in,
      // the page listens. A page that started no backend of its own answers at once.
      await waitUntil(() => app.execute('return typeof window.__quillmarServerStartedByApp === "boolean"'), {
        timeout: 120000,
        what: 'the page to finish its backend start',
      });
      await app.execute('window.__quillmarServerStartedByApp = false;');
      await app.closeMainWindow();
      await app.waitForAppExit(15000);
      assert.doesNotMatch(app.stderr(), /Window close timeout/);
      assert.match(app.stderr(), /^Dictation take: none (under way|was made), closing$/m);
      await app.waitForOutput('RunEvent::Exit \u2014 keep_running=false, has_pid=');
      assert.match(app.stdout(), /RunEvent::ExitRequested received\n/);
    } finally {
      await app.quit();
    }
  });

  // No page answers: the main page does not listen, or no page runs at all (the web processes frozen, the pill's
  // page too, which the shell first asks to keep a dictation take). Either way the window closes 5 s after the
  // request: the keep step has its part within those 5 s. (bench/close_bench.sh prints the figures.)
  const silences = [
    ['a page that does not answer', async (app) => (await silencePage(app), [])],
    ['the web processes frozen', async (app) => freezeWebProcesses(app)],
  ];
  for (const [what, silence] of silences) {
    test(`${what}: the window closes 5 s after the request, with the time-out line`, async (t) => {
      const app = await launchApp();
      let frozen = [];
      try {
        await sleep(1000);
        frozen = await silence(app);
        const start = Date.now();
        await app.closeMainWindow();
        await sleep(2000);
        assert.ok(app.appRunning(), 'the close is held back while the shell waits');
        await app.waitForAppExit(15000);
        const took = Date.now() - start;
        t.diagnostic(`${what}: the app ended ${took} ms after the close request`);
        assert.ok(took >= 4900, `closed after ${took} ms`);
        // That the keep step's bound lies within the 5 s (not before them) is the close handshake's unit test's to
        // show: here the app's exit after the close takes what a loaded machine makes of it.
        assert.match(app.stderr(), /Window close timeout, closing anyway\n/);
        // No chord take was made: the log says so, whether the pill's page answered or (frozen) could not.
        assert.match(app.stderr(), /^Dictation take: none (under way|was made), closing$/m);
        assert.doesNotMatch(app.stderr(), /not kept in time/);
      } finally {
        for (const pid of frozen) thaw(pid);
        await app.quit();
      }
    });
  }

  test('a second close while waiting passes at once', async () => {
    const app = await launchApp();
    try {
      await sleep(1000);
      await silencePage(app);
      await app.closeMainWindow();
      await sleep(500);
      assert.ok(app.appRunning(), 'the first close is held back');
      await app.closeMainWindow();
      await app.waitForAppExit(15000);
      // Had it waited for the time-out, the time-out line would be there.
      assert.doesNotMatch(app.stderr(), /Window close timeout/);
    } finally {
      await app.quit();
    }
  });
});
