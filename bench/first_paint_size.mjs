// What the page downloads before its first paint: index.html, its stylesheets and its entry script with
// every module that script imports statically (chunks reached only through import() are left out).
// Prints each file with its Brotli size; `--budget=KB` makes the exit code say whether the total fits.
// Build the web interface first (npm run build in web/).
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const defaultDist = resolve(dirname(fileURLToPath(import.meta.url)), '../web/dist');

const brotli = (buf) => brotliCompressSync(buf, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

export function firstPaintFiles(root = defaultDist) {
  const html = readFileSync(join(root, 'index.html'), 'utf8');
  const files = new Set(['index.html']);
  const queue = [];
  for (const [, src] of html.matchAll(/<script[^>]*\bsrc="\/?([^"]+)"/g)) queue.push(src);
  for (const [, href] of html.matchAll(/<link[^>]*\bhref="\/?([^"]+\.(?:css|js))"/g)) queue.push(href);
  while (queue.length) {
    const file = queue.shift();
    if (files.has(file)) continue;
    files.add(file);
    if (!file.endsWith('.js')) continue;
    const code = readFileSync(join(root, file), 'utf8');
    // Static imports only: `import ... from "./x.js"` and `import "./x.js"`, not `import("./x.js")`.
    for (const [, spec] of code.matchAll(/\bimport\s*(?:[\w${},*\s]+?\s*from\s*)?["']([^"']+\.js)["']/g)) {
      queue.push(join(dirname(file), spec).replace(/^\/+/, ''));
    }
  }
  return [...files].map((file) => {
    const bytes = readFileSync(join(root, file));
    return { file, bytes: bytes.length, brotli: brotli(bytes) };
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const budgetArg = process.argv.find((a) => a.startsWith('--budget='));
  const files = firstPaintFiles();
  let total = 0;
  for (const f of files) {
    total += f.brotli;
    console.log(`${f.file.padEnd(40)} ${String(f.bytes).padStart(8)} B  ${(f.brotli / 1024).toFixed(1).padStart(7)} KB brotli`);
  }
  console.log(`first paint total: ${(total / 1024).toFixed(1)} KB brotli (${files.length} files)`);
  if (budgetArg) {
    const budget = Number(budgetArg.split('=')[1]) * 1024;
    if (total >= budget) {
      console.error(`over the budget of ${budget / 1024} KB`);
      process.exit(1);
    }
  }
}
