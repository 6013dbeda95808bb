// Large lists of byte values through the real bridge: a message big enough to be parsed off the main thread
// gives the commands the same values and the same refusals as any other, large typed arrays posted on their own
// arrive exactly and in order, and what a page emits reaches the listening pages as the numbers it sent.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { cannotRun, launchApp, waitUntil } from './lib/app.mjs';

const skip = cannotRun() ?? false;

// Elements in a long list: about 1 MB of JSON text, well beyond what the shell parses on its main thread.
const N = 300000;

// Builds the arguments in the page (`list(n, tail)` is 0,1,...,255,0,1,... then `tail`) so the long lists never
// travel through WebDriver, and invokes `cmd` with them.
function invokeBuilt(app, cmd, argsExpression) {
  return app.executeAsync(
    `const done = arguments[arguments.length - 1];
     const list = (n, tail = []) => Array.from({ length: n }, (_, i) => i % 256).concat(tail);
     const args = ${argsExpression};
     window.__QUILLMAR_IPC__.invoke(${JSON.stringify(cmd)}, args)
       .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
  );
}

describe('long byte lists through the bridge', { skip }, () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.quit();
  });

  test('commands decode them as they decode short lists', async () => {
    const play = 'invalid args `%s` for command `play_audio_to_devices`: ';
    const cases = [
      ['play_audio_to_devices', `{ audioData: list(${N}), deviceIds: 5 }`,
        play.replace('%s', 'deviceIds') + 'invalid type: integer `5`, expected a sequence'],
      ['play_audio_to_devices', `{ audioData: list(${N}, [255, 256]), deviceIds: [] }`,
        play.replace('%s', 'audioData') + 'invalid value: integer `256`, expected u8'],
      ['play_audio_to_devices', `{ audioData: list(${N}, [-1]), deviceIds: [] }`,
        play.replace('%s', 'audioData') + 'invalid value: integer `-1`, expected u8'],
      ['play_audio_to_devices', `{ audioData: list(${N}, [1.5]), deviceIds: [] }`,
        play.replace('%s', 'audioData') + 'invalid type: floating point `1.5`, expected u8'],
      ['play_audio_to_devices', `{ audioData: list(${N}), deviceIds: list(${N}) }`,
        play.replace('%s', 'deviceIds') + 'invalid type: integer `0`, expected a string'],
      ['play_audio_to_devices', `{ audioData: [list(${N})], deviceIds: [] }`,
        play.replace('%s', 'audioData') + 'invalid type: sequence, expected u8'],
      ['plugin:fs|write_file', `{ path: '/nowhere/e2e.wav', data: list(${N}, [256]) }`,
        'file data must be bytes (0 to 255)'],
      ['plugin:fs|write_file', `{ path: '/nowhere/e2e.wav', data: list(${N}) }`,
        'Writing to /nowhere/e2e.wav is not allowed: only a path chosen in the save dialog can be written'],
    ];
    for (const [cmd, args, error] of cases) {
      assert.deepEqual(await invokeBuilt(app, cmd, args), { ok: false, error }, args);
    }
  });

  test('a Uint8Array or ArrayBuffer travels beside the JSON text and decodes as the list of numbers', async () => {
    // `bytes(n)` is the same values as `list(n)`, as a Uint8Array.
    const raw = (cmd, argsExpression) => invokeBuilt(app, cmd,
      `(() => { const bytes = (n) => Uint8Array.from(list(n)); return ${argsExpression}; })()`);
    const play = 'invalid args `%s` for command `play_audio_to_devices`: ';
    const cases = [
      ['play_audio_to_devices', `{ audioData: bytes(${N}), deviceIds: 5 }`,
        play.replace('%s', 'deviceIds') + 'invalid type: integer `5`, expected a sequence'],
      ['play_audio_to_devices', `{ audioData: bytes(${N}).buffer, deviceIds: 5 }`,
        play.replace('%s', 'deviceIds') + 'invalid type: integer `5`, expected a sequence'],
      ['play_audio_to_devices', `{ audioData: bytes(${N}), deviceIds: bytes(3) }`,
        play.replace('%s', 'deviceIds') + 'invalid type: integer `0`, expected a string'],
      ['play_audio_to_devices', `{ audioData: [bytes(${N})], deviceIds: [] }`,
        play.replace('%s', 'audioData') + 'invalid type: sequence, expected u8'],
      ['play_audio_to_devices', `{ audioData: { a: bytes(4) }, deviceIds: [] }`,
        play.replace('%s', 'audioData') + 'invalid type: map, expected a sequence'],
      // A view of part of a larger buffer carries just its own bytes.
      ['plugin:fs|write_file', `{ path: '/nowhere/e2e.wav', data: bytes(${N}).subarray(10, 20) }`,
        'Writing to /nowhere/e2e.wav is not allowed: only a path chosen in the save dialog can be written'],
    ];
    for (const [cmd, args, error] of cases) {
      assert.deepEqual(await raw(cmd, args), { ok: false, error }, args);
    }
    // No bytes at all is an empty list, as [] is.
    assert.deepEqual(await raw('play_audio_to_devices', `{ audioData: new Uint8Array(0), deviceIds: 5 }`),
      { ok: false, error: play.replace('%s', 'deviceIds') + 'invalid type: integer `5`, expected a sequence' });

    assert.equal(await app.record('e2e:raw'), true);
    assert.deepEqual(await raw('plugin:event|emit', `{ event: 'e2e:raw', payload: { data: bytes(3000), more: [bytes(2)] } }`),
      { ok: true, value: null });
    await waitUntil(async () => (await app.events('e2e:raw')).length > 0);
    const same = await app.execute(
      `const list = (n, tail = []) => Array.from({ length: n }, (_, i) => i % 256).concat(tail);
       const got = window.__e2eEvents['e2e:raw'][0].payload;
       return JSON.stringify(got) === JSON.stringify({ data: list(3000), more: [list(2)] });`,
    );
    assert.equal(same, true);
  });

  test('large arrays posted ahead of their message arrive exactly and in the order they were sent', async () => {
    // Arrays this large go as request bodies on the app's scheme; the small one after them goes inline at once,
    // yet the shell sees the messages in the page's order.
    assert.equal(await app.record('e2e:posted'), true);
    const sent = await app.executeAsync(`const done = arguments[0];
      const bytes = (n, s) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + s) % 256);
      const ipc = window.__QUILLMAR_IPC__;
      Promise.all([
        ipc.emit('e2e:posted', { n: 1, data: bytes(${N}, 1), view: bytes(${N}, 2).subarray(3, ${N} - 5) }),
        ipc.emit('e2e:posted', { n: 2, data: bytes(5, 3) }),
        ipc.invoke('plugin:event|emit', { event: 'e2e:posted', payload: { n: 3, data: bytes(${N}, 4).buffer } }),
      ]).then(() => done(true), (e) => done(String(e)));`);
    assert.equal(sent, true);
    await waitUntil(async () => (await app.events('e2e:posted')).length === 3);
    const check = await app.execute(
      `const list = (n, s) => Array.from({ length: n }, (_, i) => (i * 7 + s) % 256);
       const got = window.__e2eEvents['e2e:posted'].map((e) => e.payload);
       return { order: got.map((p) => p.n),
                same: JSON.stringify(got) === JSON.stringify([  // keys as the shell sends them: sorted
                  { data: list(${N}, 1), n: 1, view: list(${N}, 2).slice(3, ${N} - 5) },
                  { data: list(5, 3), n: 2 },
                  { data: list(${N}, 4), n: 3 }]) };`,
    );
    assert.deepEqual(check, { order: [1, 2, 3], same: true });
  });

  test('arrays larger than a part are put together from their parts in order', async () => {
    // Parts are about 1 MiB: every value depends on its place (down to the byte, and on which MiB it sits in), so
    // parts swapped, shifted or repeated would show. Two arrays of several parts each travel at once, with a message between them.
    const MiB = 1024 * 1024;
    const sizes = { a: 2 * MiB + 7, b: MiB + 1 };
    assert.equal(await app.record('e2e:parts'), true);
    const value = `(i, s) => (i * 7 + Math.floor(i / ${MiB}) * 101 + s) & 255`;
    const sent = await app.executeAsync(`const [sizes, done] = arguments;
      const value = ${value};
      const bytes = (n, s) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = value(i, s); return b; };
      const ipc = window.__QUILLMAR_IPC__;
      Promise.all([
        ipc.emit('e2e:parts', { n: 1, a: bytes(sizes.a, 1) }),
        ipc.emit('e2e:parts', { n: 2 }),
        ipc.emit('e2e:parts', { n: 3, b: bytes(sizes.b, 2).buffer }),
      ]).then(() => done(true), (e) => done(String(e)));`, sizes);
    assert.equal(sent, true);
    // Counted in the page: the payloads themselves are megabytes of numbers, too much to fetch on every poll.
    await waitUntil(async () => (await app.execute(`return window.__e2eEvents['e2e:parts'].length`)) === 3,
      { timeout: 30000, what: 'the three messages' });
    const check = await app.execute(`const [sizes] = arguments;
      const value = ${value};
      const got = window.__e2eEvents['e2e:parts'].map((e) => e.payload);
      const wrong = (list, n, s) => {
        if (!Array.isArray(list) || list.length !== n) return 'length ' + (list && list.length);
        for (let i = 0; i < n; i++) if (list[i] !== value(i, s)) return 'first wrong at ' + i;
        return null;
      };
      return { order: got.map((p) => p.n), a: wrong(got[0].a, sizes.a, 1), b: wrong(got[2].b, sizes.b, 2) };`, sizes);
    assert.deepEqual(check, { order: [1, 2, 3], a: null, b: null });
  });

  test('an emitted payload reaches listening pages as numbers', async () => {
    assert.equal(await app.record('e2e:bytes'), true);
    const payload = `{ data: list(${N}), mixed: list(3000, [256]), nested: { inner: [list(3000), []] } }`;
    assert.deepEqual(await invokeBuilt(app, 'plugin:event|emit', `{ event: 'e2e:bytes', payload: ${payload} }`), {
      ok: true,
      value: null,
    });
    await waitUntil(async () => (await app.events('e2e:bytes')).length > 0);
    const same = await app.execute(
      `const list = (n, tail = []) => Array.from({ length: n }, (_, i) => i % 256).concat(tail);
       const got = window.__e2eEvents['e2e:bytes'][0].payload;
       return JSON.stringify(got) === JSON.stringify(${payload});`,
    );
    assert.equal(same, true);
  });
});
