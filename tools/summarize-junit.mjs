// Adds up the JUnit reports of every suite and prints "N passed, N failed" (", N skipped" when any).
// Exits non-zero when a test failed or no report was found. Each failed test is listed first with the head of its
// failure text, so the end of a long log still says what broke. A report may have a first try beside it
// (<name>.first-try, from a suite that runs a failed file once more): tests that failed there and passed in the
// report are listed as flaky, with their first failure, and count as passed.
import { existsSync, readdirSync, readFileSync } from "node:fs";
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

/** The test cases of a report: `{ name, state: "passed" | "failed" | "skipped", text }`, text being failure lines. */
function testCases(xml) {
  const out = [];
  for (const c of xml.match(/<testcase\b[\s\S]*?(?:\/>|<\/testcase>)/g) ?? []) {
    const name = unescape(/\bname="([^"]*)"/.exec(c)?.[1] ?? "?");
    if (/<(failure|error)\b/.test(c)) {
      const message = unescape(/<(?:failure|error)\b[^>]*\bmessage="([^"]*)"/.exec(c)?.[1] ?? "");
      const body = unescape(/<(?:failure|error)\b[^>]*>([\s\S]*?)<\/(?:failure|error)>/.exec(c)?.[1] ?? "");
      out.push({ name, state: "failed", text: [message, body].join("\n").split("\n").filter((l) => l.trim()) });
    } else if (/<skipped\b/.test(c)) out.push({ name, state: "skipped", text: [] });
    else out.push({ name, state: "passed", text: [] });
  }
  return out;
}

function head(label, report, test) {
  const lines = [`${label} (${report}) ${test.name}`, ...test.text.slice(0, HEAD_LINES).map((l) => `  ${l}`)];
  if (test.text.length > HEAD_LINES) lines.push(`  ... ${test.text.length - HEAD_LINES} more lines in the suite's log`);
  return lines;
}

const dir = process.argv[2];
let passed = 0, failed = 0, skipped = 0, reports = 0;
const counts = [], failures = [], flaky = [];
for (const report of readdirSync(dir).filter((f) => f.endsWith(".xml")).sort()) {
  const cases = testCases(readFileSync(join(dir, report), "utf8"));
  reports++;
  const firstTry = join(dir, report.replace(/\.xml$/, ".first-try"));
  if (existsSync(firstTry)) {
    const passedNow = new Set(cases.filter((c) => c.state === "passed").map((c) => c.name));
    for (const test of testCases(readFileSync(firstTry, "utf8")))
      if (test.state === "failed" && passedNow.has(test.name)) flaky.push(...head("FLAKY, passed when run again:", report, test));
  }
  const f = cases.filter((c) => c.state === "failed");
  const s = cases.filter((c) => c.state === "skipped").length;
  for (const test of f) failures.push(...head("FAILED", report, test));
  const p = cases.length - f.length - s;
  counts.push(`${report}: ${p} passed, ${f.length} failed${s ? `, ${s} skipped` : ""}`);
  passed += p; failed += f.length; skipped += s;
}
if (reports === 0) failed++;
const listed = [...flaky, ...failures];
for (const line of [...listed, ...(listed.length ? [""] : []), ...counts]) console.log(line);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exit(failed > 0 ? 1 : 0);
