import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { en } from '../src/lib/i18n/locales/en';
import { ja } from '../src/lib/i18n/locales/ja';
import { expect, requireBackend, test } from './fixtures';

// The screens as a new user sees them, in English and Japanese, at the smallest window the app allows and at a
// large one: what they say must be so, every control must be reachable, and a Japanese screen must not fall
// back to English.

requireBackend();

const SIZES = [
  { width: 800, height: 600 },
  { width: 1920, height: 1080 },
] as const;
const LANGS = ['en', 'ja'] as const;
type Lang = (typeof LANGS)[number];

const SHOTS = join(process.cwd(), 'test-results', 'screens');
mkdirSync(SHOTS, { recursive: true });

const ROUTES = [
  '/',
  '/stories',
  '/captures',
  '/voices',
  '/effects',
  '/models',
  '/settings',
  '/settings/generation',
  '/settings/captures',
  '/settings/mcp',
  '/settings/gpu',
  '/settings/logs',
  '/settings/about',
];

// Words that stay as they are in every language: the product, engines and models, protocols and units, keys,
// agents named in the MCP texts, and the names this test gives its own data.
const NAMES = new Set(
  (
    'Quillmar MCP HTTP HTTPS URL GPU CPU CUDA VRAM JSON API STT LLM TTS Qwen Qwen3 CustomVoice Kokoro LuxTTS ' +
    'Chatterbox Turbo TADA Whisper Base Small Medium Large Multilingual Claude Code Cursor Windsurf VS ' +
    'Ctrl Shift Alt Cmd Space Delete Backspace Esc Enter MB GB KB ms Hz dB fx ID ' +
    'Narrator Chapter English stdio shim ACP A2A POST speak transcribe list_captures list_profiles quillmar ' +
    'Apple Silicon MLX Metal MPS NVIDIA AMD ROCm Intel XPU DirectML PyTorch Push Talk Toggle AI REST GET CLI MIT ' +
    'Pruned Stdio en ja chorus flanger highpass lowpass compressor gain reverb delay pitch_shift the maintainers'
  ).split(/\s+/),
);

async function open(page: Page, siteUrl: string, backendUrl: string, lang: Lang, path: string) {
  await page.addInitScript(
    ({ serverUrl, lang }) => {
      localStorage.setItem(
        'quillmar-server',
        JSON.stringify({
          state: { serverUrl, isConnected: false, mode: 'local', keepServerRunningOnClose: false, customModelsDir: null },
          version: 0,
        }),
      );
      localStorage.setItem('quillmar:lang', lang);
    },
    { serverUrl: backendUrl, lang },
  );
  await page.goto(siteUrl + path);
  await expect(page.getByTestId('page-area')).toBeVisible();
}

/** Visible words of Latin letters outside code, with the text they stand in; names and data excluded. */
async function englishLeft(page: Page, extraNames: string[]): Promise<string[]> {
  const found: string[] = await page.evaluate(() => {
    const out: string[] = [];
    const visible = (el: Element) => {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return false;
      const s = getComputedStyle(el);
      return s.visibility !== 'hidden' && s.display !== 'none' && Number(s.opacity) > 0;
    };
    // Toasts come and go with the backend's work (a model installed on first use) and are not the screen's own.
    const skipped = (el: Element | null) =>
      el?.closest('pre, code, kbd, [data-names], .sr-only, [aria-hidden="true"], [role="region"], li[role="status"]');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      const text = n.textContent?.trim() ?? '';
      if (!el || !text || skipped(el) || !visible(el)) continue;
      if (['SCRIPT', 'STYLE', 'OPTION'].includes(el.tagName)) continue;
      out.push(text);
    }
    for (const el of document.querySelectorAll('[placeholder], [aria-label]')) {
      if (skipped(el) || !visible(el)) continue;
      for (const attr of ['placeholder', 'aria-label']) {
        const v = el.getAttribute(attr);
        if (v) out.push(v);
      }
    }
    return out;
  });
  const names = new Set([...NAMES, ...extraNames]);
  const left = new Set<string>();
  for (const text of found) {
    // Addresses, paths, version numbers and the protocol's own name are not language.
    const plain = text.replace(/https?:\/\/\S+|\/\S+|v?\d+(\.\d+)+\S*|Model Context Protocol/g, ' ');
    // The test's own data (its clips' texts) and identifiers (ids, headers, variables, domains) are not language.
    if (/^Line \d of the chapter\.$/.test(text)) continue;
    const words = (plain.match(/[A-Za-z][\w.'-]*[A-Za-z]/g) ?? []).filter((w) => !/[-_.]/.test(w) && w !== w.toUpperCase());
    if (words.some((w) => !names.has(w) && !names.has(w.replace(/s$/, '')))) left.add(text);
  }
  return [...left];
}

/** The control is on screen and nothing lies over its middle, once scrolled to. */
async function reachable(control: Locator) {
  await control.scrollIntoViewIfNeeded();
  await expect(control).toBeInViewport({ ratio: 1 });
  const onTop = await control.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (el === hit || el.contains(hit));
  });
  expect(onTop).toBe(true);
}

async function api(base: string, path: string, body?: unknown) {
  const res = await fetch(base + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  expect(res.ok, `${path}: ${res.status}`).toBe(true);
  return res.json();
}

async function speak(base: string, profileId: string, text: string): Promise<string> {
  const { id } = await api(base, '/generate', { profile_id: profileId, text, language: 'en' });
  await expect.poll(async () => (await api(base, `/history/${id}`)).status, { timeout: 60_000 }).toBe('completed');
  return id;
}

test.beforeAll(async ({ ownBackend }) => {
  test.setTimeout(180_000);
  const base = ownBackend.url;
  const profile = await api(base, '/profiles', { name: 'Narrator', language: 'en' });
  const story = await api(base, '/stories', { name: 'Chapter' });
  for (let i = 1; i <= 6; i++) {
    const gen = await speak(base, profile.id, `Line ${i} of the chapter.`);
    await api(base, `/stories/${story.id}/items`, { generation_id: gen });
  }
});

for (const lang of LANGS) {
  for (const size of SIZES) {
    const tag = `${lang} ${size.width}x${size.height}`;

    test(`every screen in ${tag}: page language, no English left over, a screenshot`, async ({ page, site, ownBackend }) => {
      test.setTimeout(240_000);
      await page.setViewportSize(size);
      await open(page, site.url, ownBackend.url, lang, '/');
      const problems: string[] = [];
      for (const route of ROUTES) {
        await page.goto(site.url + route);
        await expect(page.getByTestId('page-area')).toBeVisible();
        await page.waitForLoadState('networkidle');
        expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang);
        await page.screenshot({ path: join(SHOTS, `${lang}-${size.width}${route.replace(/\//g, '_') || '_'}.png`) });
        if (lang === 'ja') {
          for (const text of await englishLeft(page, [])) problems.push(`${route}: ${text}`);
        }
      }
      expect(problems).toEqual([]);
    });

    test(`${tag}: no CUDA download offered, the captures empty state, the MCP table in a browser`, async ({
      page,
      site,
      ownBackend,
    }) => {
      await page.setViewportSize(size);
      await open(page, site.url, ownBackend.url, lang, '/settings/gpu');
      await expect(page.getByTestId('gpu-no-build')).toBeVisible();
      await expect(page.getByTestId('page-area').getByRole('button')).toHaveCount(0);

      await page.goto(site.url + '/captures');
      await expect(page.getByTestId('captures-models-first')).toBeVisible();
      await expect(page.getByTestId('capture-readiness-panel').or(page.getByText(/GB|MB/).first())).toBeVisible();
      await expect(page.getByText(/\b0\.0 GB\b/)).toHaveCount(0);

      await page.goto(site.url + '/settings/mcp');
      // No shell in a browser tab: the table's guess for this kind of machine.
      await expect(page.getByTestId('snippet-stdio')).toContainText('"command": "/opt/quillmar/quillmar-mcp"');
    });

    test(`${tag}: every dialog's controls and submit are reachable`, async ({ page, site, ownBackend }) => {
      test.setTimeout(120_000);
      await page.setViewportSize(size);
      await open(page, site.url, ownBackend.url, lang, '/voices');
      const t = await texts(page);

      // Create Voice, both sources.
      await page.getByRole('button', { name: t.newVoice }).click();
      const voice = page.getByTestId('profile-dialog');
      await reachable(voice.getByRole('combobox', { name: t.language }));
      await reachable(voice.getByRole('button', { name: t.createProfile }));
      await voice.getByRole('radio', { name: t.builtin }).click();
      await reachable(voice.getByRole('combobox', { name: t.language }));
      await reachable(voice.getByRole('button', { name: t.createProfile }));
      await page.keyboard.press('Escape');

      // Add a sample to the voice made for the test.
      await page.getByText('Narrator').first().click();
      await page.getByRole('button', { name: t.addSample }).click();
      const sample = page.getByTestId('add-sample-dialog');
      await reachable(sample.locator('button[type="submit"]'));
      await page.keyboard.press('Escape');

      // A new story.
      await page.goto(site.url + '/stories');
      await page.getByRole('button', { name: t.newStory }).click();
      const story = page.getByRole('dialog');
      await reachable(story.locator('button[type="submit"]').last());
      await page.keyboard.press('Escape');

      // A model's details.
      await page.goto(site.url + '/models');
      await page.getByTestId('model-row-whisper-base').click();
      await reachable(page.getByRole('dialog').getByRole('button').last());
      await page.keyboard.press('Escape');
    });

    test(`${tag}: the generate box refuses an empty text with a word`, async ({ page, site, ownBackend }) => {
      await page.setViewportSize(size);
      await open(page, site.url, ownBackend.url, lang, '/');
      const box = page.getByTestId('generate-box');
      await box.locator('button[type="submit"]').click();
      await expect(page.getByTestId('generate-text-error')).toBeVisible();
    });

    test(`${tag}: the story list scrolls clear of the generate box and the timeline, which is opaque and holds its place`, async ({
      page,
      site,
      ownBackend,
    }) => {
      await page.setViewportSize(size);
      await open(page, site.url, ownBackend.url, lang, '/stories');
      await page.getByText('Chapter', { exact: true }).first().click();
      const cards = page.getByTestId('story-items').locator(':scope > *');
      await expect(cards).toHaveCount(6);
      // The bottom panel is there (placeholder or timeline) as soon as the clips are.
      const bottom = page.getByTestId('story-track-editor').or(page.getByTestId('story-track-editor-placeholder'));
      await expect(bottom).toBeVisible();
      const boxTop = async () => (await page.getByTestId('generate-box').boundingBox())!.y;
      const before = await boxTop();
      await expect(page.getByTestId('story-track-editor')).toBeVisible();
      expect(await boxTop()).toBe(before);
      const background = await page
        .getByTestId('story-track-editor')
        .evaluate((el) => getComputedStyle(el).backgroundColor);
      expect(background).not.toMatch(/rgba\(.*,\s*0?\.\d+\)$/);

      const last = cards.last();
      await last.scrollIntoViewIfNeeded();
      await last.evaluate((el) => el.closest('.overflow-y-auto')?.scrollBy(0, 100_000));
      const card = (await last.boundingBox())!;
      expect(card.y + card.height).toBeLessThanOrEqual((await boxTop()) + 1);
    });

    test(`${tag}: with the player bar open the last line of a page is reachable above it`, async ({ page, site, ownBackend }) => {
      await page.setViewportSize(size);
      await open(page, site.url, ownBackend.url, lang, '/');
      // The row plays on a press of its left part (the text field to its right is for reading).
      await page.getByTestId('history-row').first().locator('[role="button"]').first().click({ position: { x: 30, y: 20 } });
      const bar = page.getByTestId('audio-player');
      await expect(bar).toBeVisible();
      // Every sidebar entry lies whole above the bar and takes a click over its whole height.
      await expect.poll(() => sidebarFaults(page)).toEqual([]);
      for (const route of ['/settings/about', '/settings', '/models']) {
        // Inside the page, so the player keeps playing.
        await page.evaluate((to) => {
          history.pushState(null, '', to);
          dispatchEvent(new PopStateEvent('popstate'));
        }, route);
        await expect(bar).toBeVisible();
        await page.waitForTimeout(500);
        const gap = await page.evaluate(() => {
          const area = document.querySelector('[data-testid="page-area"]')!;
          for (const el of area.querySelectorAll<HTMLElement>('*')) {
            const s = getComputedStyle(el);
            if (/(auto|scroll)/.test(s.overflowY) && el.scrollHeight > el.clientHeight) el.scrollTop = el.scrollHeight;
          }
          const leaves = [...area.querySelectorAll<HTMLElement>('*')].filter(
            (el) => el.children.length === 0 && el.getBoundingClientRect().height > 0,
          );
          const lastBottom = Math.max(...leaves.map((el) => el.getBoundingClientRect().bottom));
          const barTop = document.querySelector('[data-testid="audio-player"]')!.getBoundingClientRect().top;
          return barTop - lastBottom;
        });
        expect(gap, route).toBeGreaterThanOrEqual(0);
      }
      await page.screenshot({ path: join(SHOTS, `${lang}-${size.width}-player-models.png`) });
    });
  }
}

for (const lang of LANGS) {
  test(`${lang} 1200x800: a toast lies clear of the capture readiness panel, whose Download buttons take their clicks`, async ({
    page,
    site,
    ownBackend,
  }) => {
    await page.setViewportSize({ width: 1200, height: 800 });
    await open(page, site.url, ownBackend.url, lang, '/settings/captures');
    const panel = page.getByTestId('readiness-panel');
    const downloads = panel.getByRole('button');
    await expect(downloads).toHaveCount(2);
    try {
      // Switched on while both dictation models are missing, the shortcut says so in a toast.
      await page.locator('#hotkeyEnabled').click();
      // Toasts are the list items of the notification area.
      const toast = page.getByRole('region').locator('ol > li[data-state="open"]');
      await expect(toast).toContainText((lang === 'ja' ? ja : en).captures.toast.shortcutNotArmed);
      await expect.poll(() => toast.evaluate((el) => el.getAnimations().filter((a) => a.playState === 'running').length)).toBe(0);
      const [t, p] = [(await toast.boundingBox())!, (await panel.boundingBox())!];
      const apart = t.x + t.width <= p.x || p.x + p.width <= t.x || t.y + t.height <= p.y || p.y + p.height <= t.y;
      expect(apart, `toast ${JSON.stringify(t)}, panel ${JSON.stringify(p)}`).toBe(true);
      // A trial click fails when something else would receive it.
      for (const button of await downloads.all()) await button.click({ trial: true, timeout: 5000 });
    } finally {
      const res = await fetch(`${ownBackend.url}/settings/captures`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ hotkey_enabled: false }),
      });
      expect(res.ok).toBe(true);
    }
  });
}

/** Sidebar entries that do not lie whole in the window above the bottom bar, or lose a click to something else. */
function sidebarFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const bar = document.querySelector('[data-testid="audio-player"]')?.getBoundingClientRect();
    for (const a of document.querySelectorAll<HTMLElement>('aside a[href]')) {
      const r = a.getBoundingClientRect();
      const name = a.getAttribute('aria-label') ?? a.textContent;
      if (r.top < 0 || r.bottom > (bar?.top ?? innerHeight)) faults.push(`${name}: ${r.top}..${r.bottom}`);
      for (const y of [r.top + r.height * 0.2, r.top + r.height / 2, r.top + r.height * 0.8]) {
        const hit = document.elementFromPoint(r.left + r.width / 2, y);
        if (!hit || !a.contains(hit)) faults.push(`${name}: a click at ${Math.round(y)} reaches ${hit?.tagName}`);
      }
    }
    return faults;
  });
}

/** The interface texts this test clicks by, in the page's own language. */
async function texts(page: Page) {
  const lang = (await page.evaluate(() => document.documentElement.lang)) as Lang;
  const r = lang === 'ja' ? ja : en;
  return {
    newVoice: r.voicesTab.newVoice,
    language: r.profileForm.fields.language,
    createProfile: r.profileForm.actions.createProfile,
    builtin: r.profileForm.source.builtin,
    addSample: r.sampleList.addSample,
    newStory: r.stories.newStory,
  };
}
