// App updates in the real app, against a local HTTPS release service with a CA and a release key the test makes
// (the test build accepts them through QUILLMAR_TEST_UPDATER_*; release builds accept no override). One app
// start: every refused package first (each must leave the install folder byte for byte as it was), then the
// update through the App Updates section: check, download with progress, install, relaunch of the new version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync,
  closeSync,
  copyFileSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binDir, cannotRun, launchApp, sleep, waitUntil } from './lib/app.mjs';

const toolsDir = join(binDir, '..', 'tools');
const releaseTool = join(toolsDir, 'quillmar-release');
const keyTool = join(toolsDir, 'quillmar_gen_update_key');
const skip =
  cannotRun() ??
  (!existsSync(releaseTool) || !existsSync(keyTool) ? `no release tools in ${toolsDir}` : false) ??
  false;

const run = (file, args, opts = {}) => execFileSync(file, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });

function makeCa(dir) {
  const o = (args) => run('openssl', args, { cwd: dir });
  o(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=qm-e2e-ca',
    '-addext', 'basicConstraints=critical,CA:true', '-addext', 'keyUsage=critical,keyCertSign']);
  o(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  o(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
}

function makeKey(path) {
  const out = run(keyTool, [path]);
  return /^pubkey: (\S+)$/m.exec(out)[1];
}

/** Whether two files hold the same bytes (read in slices: the app's binaries are large). */
function sameBytes(a, b) {
  if (statSync(a).size !== statSync(b).size) return false;
  const fa = openSync(a, 'r');
  const fb = openSync(b, 'r');
  const ba = Buffer.alloc(4 << 20);
  const bb = Buffer.alloc(4 << 20);
  try {
    for (;;) {
      const n = readSync(fa, ba, 0, ba.length, null);
      const m = readSync(fb, bb, 0, bb.length, null);
      if (n !== m || !ba.subarray(0, n).equals(bb.subarray(0, m))) return false;
      if (n === 0) return true;
    }
  } finally {
    closeSync(fa);
    closeSync(fb);
  }
}

/** Every entry below `dir` with its type and mode, each file compared byte for byte with the same one in `like`. */
function snapshot(dir, like) {
  const out = {};
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel)).sort()) {
      const key = rel ? `${rel}/${name}` : name;
      const st = statSync(join(dir, key));
      if (st.isDirectory()) {
        out[key] = `dir ${st.mode}`;
        walk(key);
      } else {
        out[key] = `${st.mode} ${sameBytes(join(dir, key), join(like, key)) ? 'same bytes' : 'changed'}`;
      }
    }
  };
  walk('');
  return out;
}

/** Makes a release of `version` from `files` with the given key; answers its manifest and package bytes. */
function release(root, name, { version, key, base, files }) {
  const src = join(root, `src-${name}`);
  mkdirSync(src, { recursive: true });
  for (const [file, content] of Object.entries(files)) {
    writeFileSync(join(src, file), content);
    chmodSync(join(src, file), 0o755);
  }
  const out = join(root, `out-${name}`);
  run(releaseTool, ['--install-dir', src, '--version', version, '--secret-key', key, '--base-url', `${base}/${name}`, '--out', out, '--notes', `Release ${version}`]);
  const manifest = JSON.parse(readFileSync(join(out, 'latest.json'), 'utf8'));
  const packageName = `quillmar-${version}-linux-x86_64.tar.gz`;
  return { manifest, bytes: readFileSync(join(out, packageName)), path: `/${name}/${packageName}` };
}

const entry = (m) => m.platforms['linux-x86_64'];

test('updates: refused packages change nothing; the found update downloads, installs and relaunches', { skip, timeout: 300000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'qm-e2e-update-'));
  const install = join(root, 'quillmar');
  mkdirSync(install);
  for (const exe of ['quillmar', 'quillmar-server']) {
    copyFileSync(join(binDir, exe), join(install, exe));
    chmodSync(join(install, exe), 0o755);
  }
  makeCa(root);
  const pubkey = makeKey(join(root, 'release.key'));
  makeKey(join(root, 'other.key'));

  // The release service: a manifest the test swaps, and packages sent in small slices so progress shows.
  const served = new Map();
  let manifest = null;
  const server = createServer({ key: readFileSync(join(root, 'server.key')), cert: readFileSync(join(root, 'server.pem')) }, async (req, res) => {
    if (req.url === '/latest.json') {
      if (!manifest) return res.writeHead(404).end();
      return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
    }
    const body = served.get(req.url);
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length });
    for (let at = 0; at < body.length; at += 64 * 1024) {
      res.write(body.subarray(at, at + 64 * 1024));
      await sleep(15);
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `https://127.0.0.1:${server.address().port}`;

  const started = join(root, 'started.txt');
  // The new version's executable: reports its start as the updater asks (through /proc: the shell's redirections
  // reach only fds 0-9), and says which version it is.
  const newVersion = {
    quillmar: `#!/bin/sh\necho "0.5.1 $*" > "$QM_E2E_STARTED"\n[ -n "$QUILLMAR_UPDATE_STARTED_FD" ] && printf 1 > "/proc/self/fd/$QUILLMAR_UPDATE_STARTED_FD"\nexit 0\n`,
    'quillmar-server': '#!/bin/sh\nexit 0\n',
    'payload.bin': randomBytes(3 * 1024 * 1024),
  };
  const good = release(root, 'good', { version: '0.5.1', key: join(root, 'release.key'), base, files: newVersion });
  const otherKey = release(root, 'other', { version: '0.5.1', key: join(root, 'other.key'), base, files: newVersion });
  const older = release(root, 'older', { version: '0.4.0', key: join(root, 'release.key'), base, files: newVersion });
  const mislabelled = release(root, 'mislabelled', { version: '0.5.2', key: join(root, 'release.key'), base, files: newVersion });
  for (const r of [good, otherKey, older, mislabelled]) served.set(r.path, r.bytes);
  served.set('/truncated.tar.gz', good.bytes.subarray(0, Math.floor(good.bytes.length / 2)));

  // A pristine copy to compare the install folder with after each refusal.
  const pristine = join(root, 'pristine');
  cpSync(install, pristine, { recursive: true, preserveTimestamps: true });
  const before = snapshot(install, pristine);
  assert.ok(Object.values(before).every((v) => !v.endsWith('changed')));
  const app = await launchApp({
    binary: join(install, 'quillmar'),
    env: {
      QUILLMAR_TEST_UPDATER_ENDPOINT: `${base}/latest.json`,
      QUILLMAR_TEST_UPDATER_PUBKEY: pubkey,
      QUILLMAR_TEST_UPDATER_CA_FILE: join(root, 'ca.pem'),
      QM_E2E_STARTED: started,
    },
  });
  try {
    // No manifest published: nothing newer, and the shell says why in its log.
    assert.deepEqual(await app.invoke('plugin:updater|check'), { ok: true, value: null });

    const goodEntry = entry(good.manifest);
    const tamperedComment = Buffer.from(
      Buffer.from(goodEntry.signature, 'base64').toString('utf8').replace('version:0.5.1', 'version:0.5.2'),
    ).toString('base64');
    const cases = [
      { name: 'older version', manifest: older.manifest, check: null, says: /No update to download/ },
      { name: 'http address', manifest: { ...good.manifest, platforms: { 'linux-x86_64': { ...goodEntry, url: goodEntry.url.replace('https:', 'http:') } } }, says: /not HTTPS/ },
      { name: 'missing signature', manifest: { ...good.manifest, platforms: { 'linux-x86_64': { url: goodEntry.url } } }, says: /has no signature/ },
      { name: 'another key', manifest: otherKey.manifest, says: /signed with another key/ },
      { name: 'tampered trusted comment', manifest: { ...good.manifest, version: '0.5.2', platforms: { 'linux-x86_64': { ...goodEntry, signature: tamperedComment } } }, says: /trusted comment has been altered/ },
      { name: 'truncated package', manifest: { ...good.manifest, platforms: { 'linux-x86_64': { ...goodEntry, url: `${base}/truncated.tar.gz` } } }, says: /does not match the package/ },
      { name: 'signed for another version', manifest: { ...mislabelled.manifest, version: '0.5.3' }, says: /signed as version 0.5.2/ },
    ];
    for (const c of cases) {
      manifest = c.manifest;
      const checked = await app.invoke('plugin:updater|check');
      assert.equal(checked.ok, true, `${c.name}: ${JSON.stringify(checked)}`);
      if (c.check === null) assert.equal(checked.value, null, c.name);
      else assert.equal(checked.value.version, c.manifest.version, c.name);
      const downloaded = await app.invoke('plugin:updater|download', { update: checked.value });
      assert.equal(downloaded.ok, false, c.name);
      assert.match(downloaded.error, c.says, c.name);
      assert.deepEqual(snapshot(install, pristine), before, `${c.name}: the install folder changed`);
      assert.deepEqual(readdirSync(root).filter((n) => n.startsWith('.quillmar') || n.startsWith('quillmar.')), [], c.name);
    }

    // The real update, through the App Updates section of the General tab.
    manifest = good.manifest;
    await app.record('updater://download-progress');
    const until = (script, what, timeout = 30000) =>
      waitUntil(async () => (await app.execute(script).catch(() => null)) || null, { timeout, interval: 100, what });
    const clickButton = (label) =>
      app.execute(
        `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
         if (b) b.click();
         return !!b;`,
        label,
      );
    await until('return !!document.querySelector("aside nav a[data-nav-id=settings]")', 'the frame', 120000);
    await app.click(await app.findElement('aside nav a[data-nav-id="settings"]'));
    await until('return document.body.innerText.includes("App Updates")', 'the App Updates section');
    await waitUntil(() => clickButton('Check'), { timeout: 10000, what: 'the Check button' });
    await until('return document.body.innerText.includes("Version 0.5.1 available")', 'the update found');
    assert.ok(await clickButton('Download'));
    const midway = await until(
      `const t = document.body.innerText;
       const m = /(\\d+\\.\\d) MB \\/ (\\d+\\.\\d) MB/.exec(t);
       return t.includes('Downloading update…') && m && /\\d+%/.test(t) ? m[0] : null;`,
      'download progress',
    );
    assert.match(midway, / MB \/ 3\.\d MB/);
    await until('return document.body.innerText.includes("Update ready to install")', 'the download finished', 60000);
    const events = await app.events('updater://download-progress');
    const kinds = events.map((e) => e.payload.event);
    assert.equal(kinds[0], 'Started');
    assert.equal(kinds.at(-1), 'Finished');
    assert.equal(events[0].payload.data.contentLength, good.bytes.length);
    const sum = events.filter((e) => e.payload.event === 'Progress').reduce((n, e) => n + e.payload.data.chunkLength, 0);
    assert.equal(sum, good.bytes.length);
    assert.deepEqual(snapshot(install, pristine), before, 'nothing installed before Restart Now');

    assert.ok(await clickButton('Restart Now'));
    await waitUntil(() => existsSync(started), { timeout: 60000, what: 'the new version to start' });
    assert.match(readFileSync(started, 'utf8'), /^0\.5\.1 --automation/);
    await app.waitForAppExit(30000);
    // The new folder is in place and the old one went once the new version reported its start.
    assert.ok(existsSync(join(install, 'payload.bin')));
    assert.equal(readFileSync(join(install, 'quillmar'), 'utf8'), newVersion.quillmar);
    assert.deepEqual(readdirSync(root).filter((n) => n.includes('quillmar')), ['quillmar']);
    assert.match(app.stderr(), /\[updater\] no update: the update manifest was not found \(404\)/);
  } finally {
    await app.quit();
    server.close();
    rmSync(root, { recursive: true, force: true });
  }
});
