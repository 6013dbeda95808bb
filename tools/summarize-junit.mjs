// Adds up the JUnit reports of every suite and prints "N passed, N failed" (", N skipped" when any).
// Exits non-zero when a test failed or no report was found. Each failed test is listed first with the head of its
// failure text, so the end of a long log still says what broke.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const HEAD_LINES = 30;
const unescape = (t) =>
  t
    .replace(/<!\[CDATA\[([\s\S]*?)\]\]>/g, "$1")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#x([0-9a-f]+);/gi, (_, n) => String.fromCodePoint(parseInt(n, 16)))
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&amp;/g, "&");

const dir = process.argv[2];
let passed = 0, failed = 0, skipped = 0, reports = 0;
const counts = [], failures = [];
for (const report of readdirSync(dir).filter((f) => f.endsWith(".xml")).sort()) {
  const xml = readFileSync(join(dir, report), "utf8");
  reports++;
  // Each <testcase> is one test; a failure/error child marks it failed, a skipped child skipped.
  const cases = xml.match(/<testcase\b[\s\S]*?(?:\/>|<\/testcase>)/g) ?? [];
  let f = 0, s = 0;
  for (const c of cases) {
    if (/^<testcase\b[^>]*\/>$/.test(c)) continue;
    if (/<(failure|error)\b/.test(c)) {
      f++;
      const test = unescape(/\bname="([^"]*)"/.exec(c)?.[1] ?? "?");
      const message = unescape(/<(?:failure|error)\b[^>]*\bmessage="([^"]*)"/.exec(c)?.[1] ?? "");
      const body = unescape(/<(?:failure|error)\b[^>]*>([\s\S]*?)<\/(?:failure|error)>/.exec(c)?.[1] ?? "");
      const text = [message, body].join("\n").split("\n").filter((l) => l.trim());
      failures.push(`FAILED (${report}) ${test}`, ...text.slice(0, HEAD_LINES).map((l) => `  ${l}`));
      if (text.length > HEAD_LINES) failures.push(`  ... ${text.length - HEAD_LINES} more lines in the suite's log`);
    } else if (/<skipped\b/.test(c)) s++;
  }
  const p = cases.length - f - s;
  counts.push(`${report}: ${p} passed, ${f} failed${s ? `, ${s} skipped` : ""}`);
  passed += p; failed += f; skipped += s;
}
if (reports === 0) failed++;
for (const line of [...failures, ...(failures.length ? [""] : []), ...counts]) console.log(line);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exit(failed > 0 ? 1 : 0);
