// Screens that stay current in the real app: what agents and scripts make through the REST API shows on the open
// Generate, Voices and Captures screens within 2 s, and the Voices table's generation count follows a finished
// generation. (A capture of the pill window reaches the Captures screen the same way: the backend's change stream
// names every committed write, whoever made it.) One app start serves every case; run inside a private
// network namespace (scripts/test.sh) so the backend's fixed port is free.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

import { cannotRun, launchApp, sleep, waitUntil } from './lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api, backendPortFree, serverBinary } from './lib/backend.mjs';
import { toneWav } from '../../web/e2e/tone-wav.mjs';

const skip = cannotRun() ?? (!existsSync(serverBinary) ? `no backend binary at ${serverBinary}` : false);

const LIMIT_MS = 2000;

/** A second of a quiet tone as a 16 kHz mono WAV, as a script would upload it. */
const quietToneWav = () => toneWav(1, { hz: 330, amplitude: 3000 });

/** Client-side navigation, as the sidebar does it. */
async function go(app, navId, readyCss) {
  await app.execute(`document.querySelector('aside nav a[data-nav-id="' + arguments[0] + '"]').click();`, navId);
  await waitUntil(() => app.execute(`return !!document.querySelector(arguments[0])`, readyCss), { timeout: 30000, what: `the ${navId} screen` });
}

/**
 * Starts watching the page for `predicate` (the body of a function of `arg` answering something truthy); `seen` is a
 * promise of the wall-clock time it first held, or null after `timeout`. The page and this process share the clock.
 */
async function watchFor(app, predicate, arg, timeout = 15000) {
  const seen = app.executeAsync(
    `const [body, arg, timeout, done] = arguments;
     const test = new Function('arg', body);
     const t0 = Date.now();
     (function poll() {
       let hit = null;
       try { hit = test(arg); } catch { hit = null; }
       if (hit) return done(Date.now());
       if (Date.now() - t0 > timeout) return done(null);
       setTimeout(poll, 20);
     })();`,
    predicate,
    arg,
    timeout,
  );
  // The watch has begun before the change is made.
  await sleep(300);
  return { seen };
}

const voiceCardNamed = `return [...document.querySelectorAll('[data-testid=profile-card]')].some((c) => c.textContent.includes(arg));`;
const historyRowSaying = `return [...document.querySelectorAll('[data-testid=history-row] textarea')].some((t) => t.value.includes(arg));`;
const voiceRowNamed = `return [...document.querySelectorAll('[data-testid=voice-row]')].some((r) => r.textContent.includes(arg));`;
const voiceRowCount = `const row = [...document.querySelectorAll('[data-testid=voice-row]')].find((r) => r.textContent.includes(arg.name));
   return row?.querySelectorAll('td')[2]?.textContent.trim() === String(arg.count);`;
const captureListed = `return !!document.querySelector('[data-testid=captures-list] li[data-id="' + arg + '"]');`;

const results = [];
function within2s(what, madeAt, seenAt) {
  assert.ok(seenAt !== null, `${what}: never shown`);
  const ms = seenAt - madeAt;
  results.push(`${what} ${ms} ms`);
  assert.ok(ms <= LIMIT_MS, `${what}: shown ${ms} ms after the change`);
}

async function finished(id) {
  let status;
  await waitUntil(async () => ['completed', 'failed'].includes((status = (await api(`/history/${id}`)).status)), {
    timeout: 60000,
    interval: 50,
    what: `generation ${id}`,
  });
  assert.equal(status, 'completed');
  return Date.now();
}

describe('screens show what others changed', { skip }, () => {
  let app;
  let voice;
  before(async (t) => {
    if (!(await backendPortFree(t, { wait: 20000 }))) return;
    app = await launchApp({ env: { QUILLMAR_WEB_CONSOLE: '1' } });
    await waitUntil(() => app.execute('return !!document.querySelector("aside nav a") && !!document.querySelector("[data-testid=generate-box]")'), {
      timeout: 120000,
      what: 'the main page',
    });
    await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
    // The page's change stream tries again every 2 s at most while the backend starts.
    await sleep(3000);
  });
  after(async () => {
    if (results.length) console.log(`shown after the change: ${results.join('; ')}`);
    if (process.env.LIVE_SCREENS_LOG && app) {
      const lines = (app.stdout() + app.stderr()).split('\n');
      console.log(lines.filter((l) => /changes|profiles|captures|dictat|pill|Error|error/i.test(l)).slice(-150).join('\n'));
    }
    await app?.quit();
  });

  test('Generate screen: a voice and a generation made through the REST API', async (t) => {
    if (!app) return t.skip('backend port taken');
    const card = await watchFor(app, voiceCardNamed, 'Agent voice');
    voice = (await api('/profiles', { name: 'Agent voice', language: 'en' })).id;
    within2s('a voice card on Generate', Date.now(), await card.seen);

    const line = `An agent says hello at ${Date.now()}.`;
    const row = await watchFor(app, historyRowSaying, line);
    const id = (await api('/generate', { profile_id: voice, text: line, language: 'en' })).id;
    within2s('a generation row on Generate', Date.now(), await row.seen);
    await finished(id);
  });

  test('Voices screen: a new voice, and the generation count following a finished generation', async (t) => {
    if (!app) return t.skip('backend port taken');
    // The generation of the first case finished while another screen was open: the count is right on arrival.
    await go(app, 'voices', '[data-testid=voices-tab]');
    const arrived = Date.now();
    const onArrival = await watchFor(app, voiceRowCount, { name: 'Agent voice', count: 1 }, 5000);
    within2s('the count on arriving at Voices', arrived, await onArrival.seen);

    const row = await watchFor(app, voiceRowNamed, 'Script voice');
    await api('/profiles', { name: 'Script voice', language: 'en' });
    within2s('a voice row on Voices', Date.now(), await row.seen);

    const counted = await watchFor(app, voiceRowCount, { name: 'Agent voice', count: 2 }, 90000);
    const id = (await api('/generate', { profile_id: voice, text: 'One more line, from a script.', language: 'en' })).id;
    within2s('the count after a finished generation', await finished(id), await counted.seen);
  });

  test('Captures screen: a capture uploaded through the REST API', async (t) => {
    if (!app) return t.skip('backend port taken');
    await go(app, 'captures', '[data-testid=captures-page]');
    const form = new FormData();
    form.append('file', new Blob([quietToneWav()], { type: 'audio/wav' }), 'agent.wav');
    form.append('source', 'file');
    const res = await fetch(`${ADDRESS}/captures`, { method: 'POST', body: form });
    assert.ok(res.ok, `POST /captures: ${res.status} ${await res.clone().text()}`);
    const uploaded = await res.json();
    const uploadedAt = Date.now();
    const listed = await watchFor(app, captureListed, uploaded.id, 5000);
    within2s('an uploaded capture on Captures', uploadedAt, await listed.seen);
  });
});
