import { expect, requireBackend, storedEnvelope, test } from './fixtures';

requireBackend();

const NAV = [
  ['Generate', '/'],
  ['Stories', '/stories'],
  ['Captures', '/captures'],
  ['Voices', '/voices'],
  ['Effects', '/effects'],
  ['Models', '/models'],
  ['Settings', '/settings'],
] as const;

// Each tab with a heading of its page (the changelog's headings are its releases, newest first).
const SETTINGS_TABS: ReadonlyArray<readonly [string, string, string | RegExp]> = [
  ['Generation', '/settings/generation', 'Generation'],
  ['Captures', '/settings/captures', 'Dictation'],
  ['MCP', '/settings/mcp', 'Install into your agent'],
  ['Changelog', '/settings/changelog', /^(Unreleased|\d+\.\d+\.\d+)$/],
  ['About', '/settings/about', 'Quillmar'],
  ['General', '/settings', 'API Access'],
];

test('navigates through every route from the sidebar and the settings tabs', async ({ app, site }) => {
  await expect(app.getByRole('button', { name: 'Import Voice' })).toBeVisible();
  for (const [label, path] of [...NAV.slice(1), NAV[0]]) {
    await app.getByRole('link', { name: label, exact: true }).first().click();
    await expect(app).toHaveURL(site.url + path);
    await expect(app.getByRole('link', { name: label, exact: true }).first()).toHaveAttribute('aria-current', 'page');
  }
  await app.getByRole('link', { name: 'Settings', exact: true }).click();
  const tabs = app.getByRole('navigation', { name: 'Settings' });
  for (const [label, path, heading] of SETTINGS_TABS) {
    await tabs.getByRole('link', { name: label, exact: true }).click();
    await expect(app).toHaveURL(site.url + path);
    await expect(app.getByRole('heading', { name: heading, exact: true }).first()).toBeVisible();
  }
  await app.goto(site.url + '/server');
  await expect(app).toHaveURL(site.url + '/settings');
});

test('deep links load the page and show their route', async ({ app, site }) => {
  await app.goto(site.url + '/models');
  await expect(app.getByRole('heading', { name: 'Models', exact: true })).toBeVisible();
  await app.goto(site.url + '/settings/about');
  await expect(app.getByRole('heading', { name: 'Quillmar' })).toBeVisible();
});

test('the start address "/index.html" is the main page, and a route opened the moment the frame shows holds', async ({ app, site }) => {
  // Opens the capture settings from inside the page as soon as the sidebar is in the document: earlier than any
  // user or automation could, so a redirect of the start address that lands later would overwrite it.
  await app.addInitScript(() => {
    if (sessionStorage.getItem('early-route') !== 'on') return;
    const seen = new MutationObserver(() => {
      if (!document.querySelector('nav a[href="/captures"]')) return;
      seen.disconnect();
      window.history.pushState({}, '', '/settings/captures');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    seen.observe(document, { childList: true, subtree: true });
  });
  await app.goto(site.url + '/index.html?lang=x#top');
  await expect(app.getByRole('button', { name: 'Import Voice' })).toBeVisible();
  expect(await app.evaluate(() => location.pathname + location.search + location.hash)).toBe('/?lang=x#top');

  await app.evaluate(() => sessionStorage.setItem('early-route', 'on'));
  for (let run = 0; run < 2; run++) {
    await app.goto(site.url + '/index.html');
    await expect(app.getByRole('heading', { name: 'Dictation', exact: true })).toBeVisible();
    await app.waitForTimeout(500);
    await expect(app).toHaveURL(site.url + '/settings/captures');
  }
});

test('switches the language and keeps it across reloads', async ({ app }) => {
  const sidebar = app.getByRole('complementary');
  await expect(sidebar.getByRole('link', { name: 'Settings' })).toBeVisible();
  for (const [code, settings, importVoice] of [
    ['ja', '設定', 'ボイスをインポート'],
    ['zh-CN', '设置', '导入声音'],
    ['zh-TW', '設定', '匯入聲音'],
    ['en', 'Settings', 'Import Voice'],
  ] as const) {
    await app.evaluate((c) => localStorage.setItem('quillmar:lang', c), code);
    await app.reload();
    await expect(sidebar.getByRole('link', { name: settings, exact: true })).toBeVisible();
    await expect(app.getByRole('button', { name: importVoice })).toBeVisible();
    expect(await app.evaluate(() => localStorage.getItem('quillmar:lang'))).toBe(code);
  }
});

test('a stored dark theme is applied before the first paint and survives a reload', async ({ app }) => {
  // The main page loads on demand and its generate box saves the UI store (with the theme it read at start) when
  // it mounts: written before that, the stored theme would be overwritten before the reload could read it.
  await expect(app.getByTestId('generate-box')).toBeVisible();
  await app.evaluate(() =>
    localStorage.setItem('quillmar-ui', JSON.stringify({ state: { selectedProfileId: null, theme: 'dark' }, version: 0 })),
  );
  await app.reload();
  await expect(app.locator('html')).toHaveClass(/dark/);
  await app.reload();
  await expect(app.locator('html')).toHaveClass(/dark/);
  expect(await storedEnvelope(app, 'quillmar-ui')).toEqual({ state: { selectedProfileId: null, theme: 'dark' }, version: 0 });
});

test('reload keeps the server store, which the page rewrites itself', async ({ app, site, backend }) => {
  expect((await storedEnvelope(app, 'quillmar-server')).state.serverUrl).toBe(backend.url);
  // A browser tab never talks to the bundled server's fixed port; the page replaces it by its own origin.
  await app.evaluate(() => {
    const env = JSON.parse(localStorage.getItem('quillmar-server')!);
    env.state.serverUrl = 'http://127.0.0.1:17493';
    env.state.keepServerRunningOnClose = true;
    localStorage.setItem('quillmar-server', JSON.stringify(env));
  });
  await app.reload();
  await expect.poll(async () => (await storedEnvelope(app, 'quillmar-server')).state.serverUrl).toBe(site.url);
  await app.reload();
  const env = await storedEnvelope(app, 'quillmar-server');
  expect(env.version).toBe(0);
  expect(env.state).toMatchObject({ serverUrl: site.url, keepServerRunningOnClose: true, mode: 'local' });
});
