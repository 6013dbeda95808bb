// The backend beside the app as the whole-app tests see it: the app's quillmar-server children, the fixed port
// and its health answer, and backends a test starts or ends itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';

import { binDir, sleep, waitUntil } from './app.mjs';
import { childrenOf, running } from './proc.mjs';

export const BACKEND_PORT = 17493;
export const BACKEND_ADDRESS = `http://127.0.0.1:${BACKEND_PORT}`;
export const serverBinary = join(binDir, 'quillmar-server');

/** A call to the backend at the fixed port, as a script would make it: GET without a body, POST with one (JSON, or a
 * FormData sent as a multipart form). */
export async function api(path, body, method = body === undefined ? 'GET' : 'POST') {
  const res = await fetch(BACKEND_ADDRESS + path, {
    method,
    headers: body === undefined || body instanceof FormData ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined || body instanceof FormData ? body : JSON.stringify(body),
  });
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${await res.clone().text()}`);
  return res.json();
}

/** The app's living quillmar-server children with their command lines, oldest first: `{ pid, argv }`. */
export function sidecars(appPid) {
  const out = [];
  for (const child of childrenOf(appPid)) {
    if (child.state === 'Z') continue;
    try {
      if (basename(readlinkSync(`/proc/${child.pid}/exe`)) !== 'quillmar-server') continue;
      const argv = readFileSync(`/proc/${child.pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      out.push({ pid: child.pid, argv });
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}

/** Process ids of the app's quillmar-server children, oldest first. */
export function sidecarPids(appPid) {
  return sidecars(appPid).map((s) => s.pid);
}

/** The /health answer of the backend on a port, or null when none came (in 3 s) or it was no success. */
export async function health(port = BACKEND_PORT) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(3000) });
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

/** Whether something accepts connections on the port. (Binding is no test here: a port that the backend left
 * in TIME_WAIT cannot be bound without SO_REUSEPORT for a minute, though nothing listens.) */
export function listening(port = BACKEND_PORT) {
  return new Promise((res) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      res(true);
    });
    socket.once('error', () => res(false));
  });
}

/**
 * Whether the backend's port is free, waiting up to `wait` ms for an earlier test's backend to go; when it stays
 * taken the test `t` is skipped (outside a private network namespace something else may hold it).
 */
export async function backendPortFree(t, { wait = 0 } = {}) {
  try {
    await waitUntil(async () => !(await listening()), { timeout: wait, what: `port ${BACKEND_PORT} to be free` });
    return true;
  } catch {
    t.skip(`port ${BACKEND_PORT} is in use here (scripts/test.sh runs this in a private network namespace)`);
    return false;
  }
}

/**
 * A backend the test starts itself, with a data folder of its own, on the given port; the promise settles once
 * it answers /health. `exited` settles when it ends; `stop()` ends it (TERM, then KILL) and removes the folder.
 */
export async function startBackend(port = BACKEND_PORT) {
  const dataDir = mkdtempSync(join(tmpdir(), 'qm-e2e-backend-'));
  const child = spawn(serverBinary, ['--data-dir', dataDir, '--port', String(port)], { stdio: 'ignore' });
  const exited = new Promise((r) => child.once('exit', r));
  await waitUntil(() => health(port), { timeout: 30000, what: 'the backend started by the test' });
  return {
    pid: child.pid,
    port,
    exited,
    async stop() {
      if (running(child.pid)) child.kill('SIGTERM');
      await Promise.race([exited, sleep(10000)]);
      if (running(child.pid)) child.kill('SIGKILL');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Ends a backend that outlived the app, by its process id. */
export async function endByPid(pid) {
  if (!pid || !running(pid)) return;
  process.kill(pid, 'SIGTERM');
  await waitUntil(() => !running(pid), { timeout: 10000, what: `process ${pid} to end` }).catch(() => {
    if (running(pid)) process.kill(pid, 'SIGKILL');
  });
}

/** The local addresses of the TCP sockets listening on a port, as the system lists them (/proc/net/tcp, tcp6):
 * "127.0.0.1", "0.0.0.0", "::1", "::" ... */
export function listeningAddresses(port = BACKEND_PORT) {
  const out = [];
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = readFileSync(`/proc/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (state !== '0A' || !local) continue;
      const [hex, portHex] = local.split(':');
      if (parseInt(portHex, 16) !== port) continue;
      // The kernel prints each 32-bit word of the address in the machine's byte order (little-endian here).
      const bytes = [];
      for (let w = 0; w < hex.length; w += 8) for (let b = 6; b >= 0; b -= 2) bytes.push(parseInt(hex.slice(w + b, w + b + 2), 16));
      if (bytes.length === 4) out.push(bytes.join('.'));
      else {
        const groups = [];
        for (let i = 0; i < 16; i += 2) groups.push(((bytes[i] << 8) | bytes[i + 1]).toString(16));
        out.push(groups.join(':').replace(/(^|:)0(:0)+(:|$)/, '::'));
      }
    }
  }
  return out;
}
