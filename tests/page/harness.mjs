// Opens the desktop app's page in a real Chromium with a fake application object behind the
// same `dovrel.call` global the shell injects. The fake answers from handlers written in the
// test and records every call; the page's files come straight from src/, nothing else loads.
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.resolve(here, '../../src/app/frontend/dist');
export const origin = 'http://dovrel.test';
const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

const waitLimitMs = 120000;

let browser;
async function theBrowser() {
  browser ??= await chromium.launch({
    executablePath: process.env.DOVREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // On a machine busy with other work a start can take minutes; waiting for it is the point.
    timeout: 0,
  });
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A handler returns the operation's result (or a promise of it); throwing a string makes the
// call reject with exactly that text, as the shell does with an operation's error.
export class FakeApp {
  constructor(state) {
    this.state = state;
    this.calls = [];
    this.answered = 0;
    // The window answers the page's word that an app's own page shows, or no longer does,
    // with nothing; a test may listen in with on('HostingAppPage', …).
    this.handlers = { HostingAppPage: () => null };
  }

  on(op, fn) {
    this.handlers[op] = fn;
    return this;
  }

  callsOf(op) {
    return this.calls.filter((c) => c.op === op).map((c) => c.args);
  }

  async handle(op, args) {
    this.calls.push({ op, args });
    const h = this.handlers[op] ?? (op === 'GetState' ? () => this.state : () => null);
    try {
      return { value: await h(...args) };
    } catch (e) {
      return { error: typeof e === 'string' ? e : String(e && e.message) };
    } finally {
      this.answered += 1;
    }
  }
}

export function account(over = {}) {
  return {
    name: '我的知識庫',
    host: 'api.kb.example',
    folders: [],
    cloudVerKnown: true,
    cloudVerStale: false,
    cloudVerMine: '1.4.0',
    ...over,
  };
}

export function uiState(over = {}) {
  return {
    version: '0.18.36',
    statusBig: '看守中 · 資料夾有變動就會自動整理',
    statusSub: '上次檢查 14:05',
    syncing: false,
    accounts: null,
    engine: 'workers-ai',
    geminiKey: '',
    steps: [
      { title: '看守資料夾', meta: '有變動就自動開始', state: 'done' },
      { title: '發現變化', meta: '等待中', state: '' },
      { title: '用 AI 整理成知識卡', state: '' },
      { title: '上傳到你的知識庫', state: '' },
    ],
    skipped: null,
    engineTrouble: false,
    progress: { total: 0, done: 0, pending: 0, cantSync: 0, groups: null },
    logFolder: '/home/u/.dovrel-rag',
    quota: null,
    ...over,
  };
}

// Opens the page. The page's clock is fake and paused, so a poll happens only when a test
// calls `tick()`; the first poll on load happens by itself and is awaited here.
export async function openPage({ state = uiState(), fake, theme, initScript, viewport, colorScheme, query = '' } = {}) {
  const b = await theBrowser();
  const context = await b.newContext({
    viewport: viewport ?? { width: 1100, height: 720 },
    deviceScaleFactor: 1,
    colorScheme,
  });
  fake ??= new FakeApp(state);
  const outside = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) {
      outside.push(url.href);
      return route.abort();
    }
    const file = path.join(distDir, path.normalize(url.pathname === '/' ? '/index.html' : url.pathname));
    let body;
    try {
      if (!file.startsWith(distDir + path.sep)) throw new Error('outside');
      body = await readFile(file);
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
    return route.fulfill({ status: 200, contentType: contentTypes[path.extname(file)] ?? 'application/octet-stream', body });
  });
  await context.exposeFunction('__dovrelFake', (op, args) => fake.handle(op, args));
  // The page's side counts each operation as it is asked and as its answer reaches the page,
  // so a test can wait for what the page has really received instead of for a while.
  await context.addInitScript(() => {
    if (window !== window.top) return;
    const asked = {};
    const answered = {};
    window.__dovrelCounts = { asked, answered };
    window.dovrel = {
      call(op, args) {
        asked[op] = (asked[op] ?? 0) + 1;
        return window.__dovrelFake(op, args).then((r) => {
          answered[op] = (answered[op] ?? 0) + 1;
          return 'error' in r ? Promise.reject(r.error) : r.value;
        });
      },
    };
  });
  if (theme !== undefined) {
    await context.addInitScript((t) => {
      if (window === window.top) window.localStorage.setItem('dovrel_app_theme', t);
    }, theme);
  }
  if (initScript) await context.addInitScript(initScript);
  // Every wait is for a condition; the limit only ends a test that is already failing, so it is
  // set far above what the slowest loaded machine needs.
  context.setDefaultTimeout(waitLimitMs);
  const page = await context.newPage();
  fakes.set(page, fake);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // Time stands still on the page: a poll happens only when the test calls tick(). The clock
  // is paused at a time far ahead of the real one, which it reaches however slowly this runs.
  await page.clock.pauseAt(new Date('2030-01-01T00:00:01Z'));
  await page.goto(origin + '/' + query);
  await page.waitForFunction(() => document.querySelector('#nav').children.length > 0);
  // One poll interval: the page asks for the state, and its answer has reached the page (and
  // what the page does with it at once has run) before this returns.
  const counts = () => page.evaluate(() => [window.__dovrelCounts.asked.GetState ?? 0, window.__dovrelCounts.answered.GetState ?? 0]);
  const tick = async () => {
    const [before] = await counts();
    await page.clock.runFor(1000);
    await waitUntil(async () => {
      const [asked, answered] = await counts();
      return asked > before && answered >= asked;
    });
    await settle(page);
  };
  return { page, fake, context, outside, errors, tick, counts, close: () => context.close() };
}

// Lets the page finish what the last replies started (a few round trips through the fake):
// each round waits until every call the page made has reached the fake and every answer the
// fake gave has reached the page, however slow the machine. The page's own timers are fake.
const fakes = new WeakMap();
export async function settle(page) {
  const fake = fakes.get(page);
  const pageCounts = () => page.evaluate(() => {
    const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
    return [sum(window.__dovrelCounts.asked), sum(window.__dovrelCounts.answered)];
  });
  for (let i = 0; i < 3; i++) {
    await new Promise((r) => setTimeout(r, 15));
    await waitUntil(async () => {
      const [asked, answered] = await pageCounts();
      return fake.calls.length >= asked && answered >= fake.answered;
    });
  }
}

// Holds a key down through a few of the keyboard's repeats (a repeat is a keydown with
// `repeat` set), letting the page answer each before the next.
export async function holdKey(page, key, repeats = 5) {
  await page.keyboard.down(key);
  for (let i = 0; i < repeats; i++) {
    await settle(page);
    await page.keyboard.down(key);
  }
  await page.keyboard.up(key);
  await settle(page);
}

export async function waitUntil(cond, ms = waitLimitMs) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('condition not met in time: ' + cond);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const text = (page, sel) => page.locator(sel).innerText();

// The visible lines of an element, without the blank ones that block boundaries add.
export const lines = async (locator) => (await locator.innerText()).split('\n').filter((l) => l.trim() !== '');
