// Exit handling of the real app: keep-running off and on, with a stand-in backend on the fixed port (run inside
// a private network namespace by scripts/test.sh) and with nothing listening there.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { appDataDir, cannotRun, launchApp, portIsFree } from './lib/app.mjs';

const BACKEND_PORT = 17493;
const skip = cannotRun() ?? false;

/** A stand-in backend on 17493: healthy, and it records the requests it gets. */
async function standInBackend() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.setHeader('access-control-allow-origin', '*');
    if (req.url === '/health') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ status: 'healthy', model_loaded: false, gpu_available: false }));
    } else {
      res.end('{}');
    }
  });
  await new Promise((r) => server.listen(BACKEND_PORT, '127.0.0.1', r));
  return { server, requests };
}

// The page sends its stored choice (off) once at boot; set ours after that, or the boot's call overwrites it.
async function setKeepRunning(app, keep) {
  await app.waitForOutput('set_keep_server_running called with: ', { timeout: 15000 }).catch(() => {});
  const res = await app.invoke('set_keep_server_running', { keepRunning: keep });
  return res.ok;
}

describe('exit handling', { skip }, () => {
  test('keep-running false: the exit lines, no sentinel, no request', async (t) => {
    if (!(await portIsFree(BACKEND_PORT))) return t.skip('port 17493 is in use here (scripts/test.sh runs this in a private network namespace)');
    const backend = await standInBackend();
    const app = await launchApp();
    try {
      await app.quit();
      await app.waitForOutput('RunEvent::Exit - server will self-terminate via watchdog');
      assert.match(app.stdout(), /RunEvent::Exit \u2014 keep_running=false, has_pid=(true|false)\n/);
      assert.ok(!existsSync(join(appDataDir(app), '.keep-running')));
      assert.ok(!backend.requests.includes('POST /watchdog/disable'));
    } finally {
      backend.server.close();
    }
  });

  test('keep-running true: sentinel "1" and the watchdog request to the backend', async (t) => {
    if (!(await portIsFree(BACKEND_PORT))) return t.skip('port 17493 is in use here');
    const backend = await standInBackend();
    const app = await launchApp({ keepDirs: true });
    try {
      if (!(await setKeepRunning(app, true))) return t.skip('set_keep_server_running is not registered yet');
      await app.quit();
      await app.waitForOutput('Watchdog disable response: 200 OK');
      assert.match(app.stdout(), /RunEvent::Exit \u2014 keep_running=true, has_pid=(true|false)\nKeep server running: disabling watchdog\.\.\.\n/);
      const sentinel = join(appDataDir(app), '.keep-running');
      assert.match(app.stdout(), new RegExp(`Wrote keep-running sentinel to ${sentinel.replace(/[.]/g, '\\.')}\n`));
      assert.equal(readFileSync(sentinel, 'utf8'), '1');
      assert.ok(backend.requests.includes('POST /watchdog/disable'));
    } finally {
      backend.server.close();
      app.keepDirs = false;
      await app.quit();
    }
  });

  test('keep-running true with nothing listening: the failure line, the sentinel still written', async (t) => {
    if (!(await portIsFree(BACKEND_PORT))) return t.skip('port 17493 is in use here');
    const app = await launchApp({ keepDirs: true });
    try {
      if (!(await setKeepRunning(app, true))) return t.skip('set_keep_server_running is not registered yet');
      // Whatever the page started on the port must be gone for this case.
      await app.invoke('stop_server');
      const end = Date.now() + 8000;
      while (!(await portIsFree(BACKEND_PORT)) && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
      if (!(await portIsFree(BACKEND_PORT))) return t.skip('a backend started by the page still holds the port');
      await app.quit();
      await app.waitForOutput('Failed to disable watchdog: ', { stream: 'stderr' });
      assert.equal(readFileSync(join(appDataDir(app), '.keep-running'), 'utf8'), '1');
    } finally {
      app.keepDirs = false;
      await app.quit();
    }
  });
});
