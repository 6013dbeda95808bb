import { execSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

function newestMtime(path: string): number {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newestMtime(join(path, name))));
}

// The tests run against the built interface: build it when it is missing or older than its sources.
export default function globalSetup() {
  const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  const built = resolve(web, 'dist/index.html');
  const sources = Math.max(newestMtime(resolve(web, 'src')), newestMtime(resolve(web, 'index.html')));
  if (!existsSync(built) || statSync(built).mtimeMs < sources) {
    execSync('npm run build --silent', { cwd: web, stdio: 'inherit' });
  }
}
