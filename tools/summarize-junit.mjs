// Adds up the JUnit reports of every suite and prints "N passed, N failed" (", N skipped" when any).
// Exits non-zero when a test failed or no report was found.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
let passed = 0, failed = 0, skipped = 0, reports = 0;
for (const name of readdirSync(dir).filter((f) => f.endsWith(".xml"))) {
  const xml = readFileSync(join(dir, name), "utf8");
  reports++;
  // Each <testcase> is one test; a failure/error child marks it failed, a skipped child skipped.
  const cases = xml.match(/<testcase\b[\s\S]*?(?:\/>|<\/testcase>)/g) ?? [];
  let f = 0, s = 0;
  for (const c of cases) {
    if (/^<testcase\b[^>]*\/>$/.test(c)) continue;
    if (/<(failure|error)\b/.test(c)) f++;
    else if (/<skipped\b/.test(c)) s++;
  }
  const p = cases.length - f - s;
  console.log(`${name}: ${p} passed, ${f} failed${s ? `, ${s} skipped` : ""}`);
  passed += p; failed += f; skipped += s;
}
if (reports === 0) failed++;
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exit(failed > 0 ? 1 : 0);
