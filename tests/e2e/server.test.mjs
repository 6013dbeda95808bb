// The backend supervisor in the real app with the real quillmar-server beside it: start, health, the sidecar's
// command line, server-log events, reuse, a foreign program on the port, stop, restart, and what becomes of the
// server when the app closes. Run inside a private network namespace (scripts/test.sh) so 17493 is free.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { appDataDir, binDir, cannotRun, launchApp, sleep, waitUntil } from './lib/app.mjs';
import {
  BACKEND_ADDRESS as ADDRESS,
  BACKEND_PORT as PORT,
  backendPortFree,
  health,
  listening,
  serverBinary,
  sidecars,
  startBackend,
} from './lib/backend.mjs';
import { running } from './lib/proc.mjs';

const testSidecar = join(binDir, 'quillmar-test-sidecar');
function whyNot() {
  if (!existsSync(serverBinary)) return `no backend binary at ${serverBinary}`;
  if (!existsSync(testSidecar)) return `no test sidecar at ${testSidecar} (built with the C++ tests)`;
  return false;
}
const skip = cannotRun() ?? whyNot();

async function waitPortReleased(timeout = 15000) {
  await waitUntil(async () => !(await listening()), { timeout, what: `port ${PORT} to be released` });
}

/** A program that is not ours holding the port and answering nothing: a copy of the scripted test sidecar under
 * another name (the owner lookup goes by the executable's name). */
async function startForeignListener() {
  const dir = mkdtempSync(join(tmpdir(), 'qm-e2e-foreign-'));
  const program = join(dir, 'other-listener');
  copyFileSync(testSidecar, program);
  chmodSync(program, 0o755);
  writeFileSync(join(dir, 'script'), `listen ${PORT}\nhang\n`);
  const child = spawn(program, ['--data-dir', dir], { stdio: 'ignore' });
  await waitUntil(() => listening(), { timeout: 10000, what: 'the foreign listener' });
  return {
    async stop() {
      child.kill('SIGKILL');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The page tells the shell its persisted keep-running choice when it boots; a test's own choice must come after. */
async function afterPageBoot(app) {
  await app.waitForOutput('set_keep_server_running called with: ', { timeout: 10000 }).catch(() => {});
}

describe('backend supervisor', { skip }, () => {
  test('start, reuse of the held sidecar, server-log events, restart and stop', async (t) => {
    if (!(await backendPortFree(t))) return;
    const app = await launchApp();
    try {
      await app.record('server-log');
      const started = await app.invoke('start_server', {});
      assert.deepEqual(started, { ok: true, value: ADDRESS });
      const h = await health();
      assert.equal(h?.status, 'healthy');

      const [sidecar] = sidecars(app.pid);
      assert.ok(sidecar, 'the app runs a quillmar-server child');
      const argv = sidecar.argv.slice(1);
      assert.deepEqual(argv, ['--data-dir', appDataDir(app), '--port', String(PORT), '--parent-pid', String(app.pid)]);

      // A held sidecar answers at once, without a second launch.
      const launchesBefore = app.stdout().split('Starting quillmar-server sidecar').length;
      assert.deepEqual(await app.invoke('start_server', { remote: null }), { ok: true, value: ADDRESS });
      assert.equal(app.stdout().split('Starting quillmar-server sidecar').length, launchesBefore);
      assert.deepEqual(sidecars(app.pid).map((s) => s.pid), [sidecar.pid]);

      // A restart launches anew while the page listens: its output reaches the page as server-log events.
      const restarted = await app.invoke('restart_server', {});
      assert.deepEqual(restarted, { ok: true, value: ADDRESS });
      assert.match(app.stdout(), new RegExp(`stop_server: Stopping server with PID: ${sidecar.pid}\n`));
      // The old server's last lines may come in between (its forwarding ends only with its output).
      const out = app.stdout();
      assert.ok(out.indexOf('restart_server: waiting for port release...\n') < out.indexOf('restart_server: starting server...\n'));
      await waitUntil(() => !running(sidecar.pid), { timeout: 15000, what: 'the old server to end' });
      const [fresh] = sidecars(app.pid);
      assert.ok(fresh && fresh.pid !== sidecar.pid, 'a new sidecar runs');
      const events = await waitUntil(
        async () => {
          const e = await app.events('server-log');
          return e.some((x) => x.payload?.line?.includes('Application startup complete')) ? e : null;
        },
        { what: 'the ready line as a server-log event' },
      );
      for (const e of events) {
        assert.ok(['stdout', 'stderr'].includes(e.payload.stream), JSON.stringify(e));
        assert.equal(typeof e.payload.line, 'string');
        assert.equal(e.payload.line, e.payload.line.trimEnd());
      }
      assert.ok(app.stdout().includes('Server is ready!'));

      // Stop: the shutdown request, and the server ends itself.
      assert.deepEqual(await app.invoke('stop_server'), { ok: true, value: null });
      const stopped = app.stdout();
      const at = stopped.indexOf(`stop_server: Stopping server with PID: ${fresh.pid}\n`);
      assert.ok(at >= 0, 'the stop line names the new server');
      assert.ok(stopped.indexOf('Sending graceful shutdown via HTTP...\n', at) > at);
      assert.ok(stopped.indexOf('Shutdown request sent (server watchdog will handle cleanup)\n', at) > at);
      await waitUntil(() => !running(fresh.pid), { timeout: 15000, what: 'the server to end after stop' });
      await waitPortReleased();
      // A second stop finds nothing to stop.
      const before = app.stdout().length;
      assert.deepEqual(await app.invoke('stop_server'), { ok: true, value: null });
      assert.ok(!app.stdout().slice(before).includes('stop_server: Stopping'));
    } finally {
      await app.quit();
    }
  });

  test('reuses its own server already listening on the port', async (t) => {
    if (!(await backendPortFree(t))) return;
    // Our server left from an earlier run: started by the test, not by the app.
    const own = await startBackend();
    const app = await launchApp();
    try {
      assert.deepEqual(await app.invoke('start_server', {}), { ok: true, value: ADDRESS });
      assert.ok(
        app.stdout().includes(`Found existing quillmar-server on port ${PORT} (PID: ${own.pid}), reusing it\n`),
        app.stdout(),
      );
      assert.deepEqual(sidecars(app.pid), []);
      // Its process id was kept, so stop asks it to shut down.
      assert.deepEqual(await app.invoke('stop_server'), { ok: true, value: null });
      await Promise.race([own.exited, sleep(15000)]);
      assert.ok(!running(own.pid), 'the reused server ended after stop');
    } finally {
      await app.quit();
      await own.stop();
    }
  });

  test('another program on the port: the conflict error', async (t) => {
    if (!(await backendPortFree(t))) return;
    const foreign = await startForeignListener();
    const app = await launchApp();
    try {
      // Not ours by name, and its health probe gets no answer (3 s).
      assert.deepEqual(await app.invoke('start_server', {}), {
        ok: false,
        error: `Port ${PORT} is already in use by another application. Close the other application or change the Quillmar port.`,
      });
      assert.ok(app.stdout().includes(`Port ${PORT} in use by unknown process, checking if it's a Quillmar server...\n`));
      assert.deepEqual(sidecars(app.pid), []);
    } finally {
      await app.quit();
      await foreign.stop();
    }
  });

  test('closing the app with keep-running off: the server ends itself', async (t) => {
    if (!(await backendPortFree(t))) return;
    const app = await launchApp();
    let pid = null;
    try {
      await afterPageBoot(app);
      assert.deepEqual(await app.invoke('set_keep_server_running', { keepRunning: false }), { ok: true, value: null });
      assert.deepEqual(await app.invoke('start_server', {}), { ok: true, value: ADDRESS });
      pid = sidecars(app.pid)[0]?.pid;
      assert.ok(pid);
      await app.quit();
      await waitUntil(() => !running(pid), { timeout: 15000, what: 'the server to end after the app' });
      await waitPortReleased();
    } finally {
      await app.quit();
      if (pid && running(pid)) process.kill(pid, 'SIGKILL');
    }
  });

  test('closing the app with keep-running on: the server stays, sentinel "1"', async (t) => {
    if (!(await backendPortFree(t))) return;
    const app = await launchApp({ keepDirs: true });
    let pid = null;
    try {
      await afterPageBoot(app);
      assert.deepEqual(await app.invoke('set_keep_server_running', { keepRunning: true }), { ok: true, value: null });
      assert.ok(app.stdout().includes('set_keep_server_running called with: true\n'));
      assert.deepEqual(await app.invoke('start_server', {}), { ok: true, value: ADDRESS });
      pid = sidecars(app.pid)[0]?.pid;
      assert.ok(pid);
      await app.quit();
      assert.equal(readFileSync(join(appDataDir(app), '.keep-running'), 'utf8'), '1');
      // Longer than the server's watchdog needs to notice that the app has gone.
      await sleep(3000);
      assert.ok(running(pid), 'the server still runs');
      assert.equal((await health())?.status, 'healthy');
    } finally {
      if (pid && running(pid)) {
        await fetch(`${ADDRESS}/shutdown`, { method: 'POST', body: '' }).catch(() => {});
        await waitUntil(() => !running(pid), { timeout: 10000, what: 'the kept server to end' }).catch(() => {
          if (running(pid)) process.kill(pid, 'SIGKILL');
        });
      }
      app.keepDirs = false;
      await app.quit();
    }
  });
});
