// What the whole-app tests read from the web interface's own sources, so that a rule checked on "every screen" or
// for "every toast" covers the next screen and the next toast too: the screens of the router's route table, and
// the toasts the code raises, with their texts (translation keys, literal texts, or stand-ins for what only the
// running program knows, such as an error's message). Read with the TypeScript compiler's parser.
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = join(here, '..', '..', '..', 'web');
const srcDir = join(webDir, 'src');
const ts = createRequire(join(webDir, 'package.json'))('typescript');

function parse(file) {
  return ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true, file.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
}

const propertyOf = (object, name) =>
  object.properties.find((p) => (ts.isPropertyAssignment(p) || ts.isShorthandPropertyAssignment(p)) && p.name?.getText() === name);

/**
 * The screens of the router: every route with a page of its own (an element that is not null), by its full path,
 * in the order the table lists them. Redirects (a loader, no element) and the catch-all route are no screens.
 */
export function routerScreens(file = join(srcDir, 'app', 'router.tsx')) {
  const source = parse(file);
  let table = null;
  source.forEachChild(function find(node) {
    if (ts.isVariableDeclaration(node) && node.name.getText() === 'routes' && node.initializer && ts.isArrayLiteralExpression(node.initializer)) table = node.initializer;
    else node.forEachChild(find);
  });
  if (!table) throw new Error(`no route table in ${file}`);
  const screens = [];
  const walk = (array, base) => {
    for (const route of array.elements) {
      if (!ts.isObjectLiteralExpression(route)) continue;
      const path = propertyOf(route, 'path')?.initializer;
      const text = path && ts.isStringLiteral(path) ? path.text : '';
      const full = text.startsWith('/') ? text : `${base.replace(/\/$/, '')}/${text}`.replace(/\/$/, '') || '/';
      const element = propertyOf(route, 'element')?.initializer;
      const children = propertyOf(route, 'children')?.initializer;
      const hasPage = element && element.kind !== ts.SyntaxKind.NullKeyword && !propertyOf(route, 'loader') && text !== '*';
      // A route with children shows its index child, listed under the same path.
      if (hasPage && !(children && ts.isArrayLiteralExpression(children))) screens.push(full || '/');
      if (children && ts.isArrayLiteralExpression(children)) walk(children, full || '/');
    }
  };
  walk(table, '/');
  return [...new Set(screens)];
}

function sourceFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'test' && entry.name !== 'locales') out.push(...sourceFiles(path));
    } else if (/\.tsx?$/.test(entry.name) && !/\.(test|spec)\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts')) {
      out.push(path);
    }
  }
  return out;
}

/**
 * A text as the code gives it, in one of the forms the page can show: { text }, { key, options } (a translation),
 * { lines: [Text] } (a description made of elements), or { unknown } (known only when it runs: an error's message,
 * a name). Alternatives (a ? b : c, a || b) become several texts.
 */
function textsOf(node, file) {
  if (!node) return [null];
  if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node)) return textsOf(node.expression, file);
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return [{ text: node.text }];
  if (ts.isTemplateExpression(node)) {
    // What fills a placeholder is known only when it runs: a word of a typical length stands in.
    return [{ text: node.head.text + node.templateSpans.map((s) => 'nnnnn' + s.literal.text).join('') }];
  }
  if (ts.isConditionalExpression(node)) return [...textsOf(node.whenTrue, file), ...textsOf(node.whenFalse, file)];
  if (ts.isBinaryExpression(node) && [ts.SyntaxKind.BarBarToken, ts.SyntaxKind.QuestionQuestionToken].includes(node.operatorToken.kind))
    return [...textsOf(node.left, file), ...textsOf(node.right, file)];
  if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.AmpersandAmpersandToken) return textsOf(node.right, file);
  if (ts.isCallExpression(node)) {
    const callee = node.expression.getText();
    const [first, second] = node.arguments;
    if ((callee === 't' || callee.endsWith('.t')) && first && (ts.isStringLiteral(first) || ts.isNoSubstitutionTemplateLiteral(first))) {
      const options = {};
      if (second && ts.isObjectLiteralExpression(second))
        for (const p of second.properties) {
          const value = ts.isPropertyAssignment(p) ? textsOf(p.initializer, file)[0] : null;
          options[p.name.getText()] = value?.text ?? 'nnnnnnnn';
        }
      return [{ key: first.text, options }];
    }
  }
  if (ts.isJsxElement(node) || ts.isJsxFragment(node) || ts.isJsxSelfClosingElement(node)) {
    // Each element that holds text is a line of its own; the texts within one are joined.
    const lines = [];
    const visit = (n) => {
      const own = [];
      for (const child of ts.isJsxElement(n) || ts.isJsxFragment(n) ? n.children : []) {
        if (ts.isJsxText(child) && child.text.trim()) own.push({ text: child.text.trim() });
        else if (ts.isJsxExpression(child) && child.expression) own.push(textsOf(child.expression, file)[0]);
        else if (ts.isJsxElement(child) || ts.isJsxSelfClosingElement(child)) visit(child);
      }
      if (own.length) lines.push(own.length === 1 ? own[0] : { join: own });
    };
    visit(node);
    return [lines.length ? { lines } : null];
  }
  return [{ unknown: node.getText().slice(0, 60) }];
}

/** The object literals a call hands to the toast: written in the call, or returned by a function of the same file. */
function toastObjects(arg, functions) {
  if (!arg) return [];
  if (ts.isObjectLiteralExpression(arg)) return [arg];
  if (ts.isCallExpression(arg) && ts.isIdentifier(arg.expression)) {
    const fn = functions.get(arg.expression.text);
    const out = [];
    fn?.forEachChild(function find(n) {
      if (ts.isReturnStatement(n) && n.expression && ts.isObjectLiteralExpression(n.expression)) out.push(n.expression);
      else if (!ts.isFunctionLike(n)) n.forEachChild(find);
    });
    if (fn && ts.isArrowFunction(fn) && ts.isParenthesizedExpression(fn.body) && ts.isObjectLiteralExpression(fn.body.expression)) out.push(fn.body.expression);
    return out;
  }
  return [];
}

/**
 * Every toast the web interface raises: each call of `toast(...)` and each update of a shown toast
 * (`.update(...)`) in the sources, as { where: "file:line", title, description, variant }, one entry for each
 * combination of the alternatives its texts have.
 */
export function raisedToasts(dir = srcDir) {
  const toasts = [];
  for (const file of sourceFiles(dir)) {
    const text = readFileSync(file, 'utf8');
    if (!/\btoast\b/.test(text) || file.endsWith(join('hooks', 'use-toast.ts'))) continue;
    const source = parse(file);
    const functions = new Map();
    source.forEachChild(function collect(n) {
      if (ts.isFunctionDeclaration(n) && n.name) functions.set(n.name.text, n);
      if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.initializer && ts.isArrowFunction(n.initializer)) functions.set(n.name.text, n.initializer);
      n.forEachChild(collect);
    });
    source.forEachChild(function visit(node) {
      if (ts.isCallExpression(node)) {
        const callee = node.expression;
        const raises = (ts.isIdentifier(callee) && callee.text === 'toast') || (ts.isPropertyAccessExpression(callee) && callee.name.text === 'update');
        for (const object of raises ? toastObjects(node.arguments[0], functions) : []) {
          const title = propertyOf(object, 'title');
          const description = propertyOf(object, 'description');
          if (!title && !description) continue;
          const valueOf = (p) => (p && ts.isPropertyAssignment(p) ? p.initializer : p ? p.name : null);
          const variant = valueOf(propertyOf(object, 'variant'));
          const where = `${relative(webDir, file)}:${source.getLineAndCharacterOfPosition(object.getStart()).line + 1}`;
          for (const t of textsOf(valueOf(title), file))
            for (const d of textsOf(valueOf(description), file))
              toasts.push({ where, title: t, description: d, variant: variant && ts.isStringLiteral(variant) ? variant.text : 'default' });
        }
      }
      node.forEachChild(visit);
    });
  }
  return toasts;
}
