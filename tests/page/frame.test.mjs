// The page's frame: first state, polling, header, navigation, theme and the overlay.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, uiState, account, closeBrowser, deferred, settle, text, waitUntil } from './harness.mjs';

after(closeBrowser);

test('first start without accounts shows the onboarding and never asks for apps', async () => {
  const { page, fake, outside, errors, close } = await openPage({ state: uiState({ accounts: null }) });
  assert.equal(await text(page, '.onboarding h2'), '歡迎使用 Dovrel');
  assert.deepEqual(fake.callsOf('ListApps'), []);
  assert.equal(await page.title(), 'Dovrel');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hant');
  // Navigation without accounts: home and the two settings, nothing of apps or knowledge bases.
  assert.deepEqual(await page.locator('#nav .nav-label').allInnerTexts(), ['首頁', 'AI 設定', '版本與更新']);
  assert.equal(await page.locator('#nav .nav-item.current .nav-label').innerText(), '首頁');
  assert.deepEqual(outside, []);
  assert.deepEqual(errors, []);
  await close();
});

test('first start with accounts shows the apps view and loads the first account once', async () => {
  const { page, fake, tick, close } = await openPage({ state: uiState({ accounts: [account()] }) });
  await page.locator('.view-head h2', { hasText: 'App 界面' }).waitFor();
  await tick();
  await tick();
  assert.deepEqual(fake.callsOf('ListApps'), [[0]]);
  assert.deepEqual(await page.locator('#nav .nav-sec').allInnerTexts(), ['App', '小幫手', '知識庫', '設定']);
  assert.equal(await page.locator('#nav .nav-item.current .nav-label').innerText(), 'App 界面');
  await close();
});

test('header shows the state, the syncing dot and the version; SyncNow fetches at once', async () => {
  const { page, fake, tick, close } = await openPage({
    state: uiState({ accounts: [account()], statusBig: '同步中… 正在讀檔並整理成知識卡', statusSub: '請稍候，完成後會顯示整理了幾份', syncing: true }),
  });
  assert.equal(await text(page, '#status-big'), '同步中… 正在讀檔並整理成知識卡');
  assert.equal(await text(page, '#status-sub'), '請稍候，完成後會顯示整理了幾份');
  assert.equal(await page.locator('#sync-dot').isVisible(), true);
  assert.equal(await text(page, '#version'), '0.18.36');
  assert.equal(await text(page, '#sync-now'), '立刻同步');

  fake.state = uiState({ accounts: [account()], statusBig: '看守中 · 資料夾有變動就會自動整理', syncing: false });
  await tick();
  assert.equal(await page.locator('#sync-dot').isVisible(), false);

  const polls = fake.callsOf('GetState').length;
  fake.state = uiState({ accounts: [account()], statusBig: '已經開始' });
  await page.click('#sync-now');
  await page.locator('#status-big', { hasText: '已經開始' }).waitFor();
  assert.deepEqual(fake.callsOf('SyncNow'), [[]]);
  assert.equal(fake.callsOf('GetState').length, polls + 1);

  // A double click, and clicks while the request is on its way, ask once.
  const asked = deferred();
  fake.on('SyncNow', () => asked.promise);
  await page.dblclick('#sync-now');
  await page.click('#sync-now', { force: true });
  assert.equal(await page.isDisabled('#sync-now'), true);
  asked.resolve(null);
  await page.locator('#sync-now:enabled').waitFor();
  assert.equal(fake.callsOf('SyncNow').length, 2);

  fake.on('SyncNow', () => { throw '建立 sync-now 失敗'; });
  await page.click('#sync-now');
  await page.locator('#sync-err', { hasText: '建立 sync-now 失敗' }).waitFor();
  await close();
});

// A hidden window shows nobody anything: no state is asked for while the page is hidden, the
// dot of a pass under way stops pulsing, and the moment the page shows again it asks at once,
// so what it shows first is fresh.
test('the poll rests while the page is hidden and asks at once when it shows again', async () => {
  const syncing = { accounts: [account()], statusBig: '同步中… 正在讀檔並整理成知識卡', syncing: true };
  const { page, fake, tick, close } = await openPage({ state: uiState(syncing) });
  const hide = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await tick();
  await hide(true);
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((records) => { window.__mutations += records.length; })
      .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const asked = fake.callsOf('GetState').length;
  await page.clock.runFor(10000);
  await settle(page);
  assert.equal(fake.callsOf('GetState').length, asked, 'asked while hidden');
  assert.equal(await page.evaluate(() => window.__mutations), 0, 'changed while hidden');

  fake.state = uiState({ accounts: [account()], statusBig: '剛剛有變化' });
  await hide(false);
  await page.locator('#status-big', { hasText: '剛剛有變化' }).waitFor();
  assert.equal(fake.callsOf('GetState').length, asked + 1);
  await tick();
  assert.equal(fake.callsOf('GetState').length, asked + 2, 'once a second again');
  await close();
});

// Every change to the document makes the app's web view repaint the window, so a poll that
// brings nothing new must leave the document alone, on the home view as on any other.
test('a poll with nothing new changes nothing in the document; a new sub-line changes only that', async () => {
  for (const view of ['apps', 'home']) {
    const state = () => uiState({ accounts: [account({ folders: [{ path: '/docs/a', accIdx: 0 }] })] });
    const { page, fake, tick, close } = await openPage({ state: state() });
    if (view === 'home') await page.click('#nav .nav-item:has-text("首頁")');
    await tick();
    await page.evaluate(() => {
      window.__mutations = [];
      new MutationObserver((records) => {
        for (const r of records) window.__mutations.push(r.target.id || r.target.parentElement?.id || r.target.nodeName);
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    fake.state = state();
    await tick();
    await tick();
    // Nor one whose news the page does not show: the log folder without engine trouble, the AI.
    fake.state = uiState({ ...state(), logFolder: '/elsewhere', geminiKey: '••••••••', engine: 'gemma' });
    await tick();
    assert.deepEqual(await page.evaluate(() => window.__mutations), [], view);

    fake.state = uiState({ ...state(), statusSub: '上次檢查 14:06' });
    await tick();
    assert.deepEqual(await page.evaluate(() => [...new Set(window.__mutations)]), ['status-sub'], view);
    assert.equal(await text(page, '#status-sub'), '上次檢查 14:06');
    await close();
  }
});

test('a failed poll is ignored and the next one applies', async () => {
  const { page, fake, tick, errors, close } = await openPage({ state: uiState({ accounts: null, statusBig: '第一個' }) });
  fake.on('GetState', () => { throw 'busy'; });
  await tick();
  assert.equal(await text(page, '#status-big'), '第一個');
  fake.on('GetState', () => uiState({ accounts: null, statusBig: '第二個' }));
  await tick();
  assert.equal(await text(page, '#status-big'), '第二個');
  assert.deepEqual(errors, []);
  await close();
});

test('the state is asked for once a second, not more often', async () => {
  const { page, counts, close } = await openPage({ state: uiState({ accounts: null }) });
  const asked = async () => (await counts())[0];
  assert.equal(await asked(), 1, 'the first poll on load');
  for (const n of [2, 3]) {
    await waitUntil(async () => (await counts())[1] === n - 1);
    await page.clock.runFor(999);
    assert.equal(await asked(), n - 1, `${n - 1} polls, 999 ms later`);
    await page.clock.runFor(1);
    assert.equal(await asked(), n, `${n} polls, 1000 ms later`);
  }
  await close();
});

// Each call holds a thread of the app; a GetState that hangs must not gather a new call every
// second behind it, nor stop the polling for good.
test('a slow state request is never joined by the next polls; after 5 s it is given up and polling goes on', async () => {
  const { page, fake, tick, counts, close } = await openPage({ state: uiState({ accounts: null, statusBig: '一' }) });
  const slow = deferred();
  fake.on('GetState', () => slow.promise);
  await page.clock.runFor(1000);
  await waitUntil(() => fake.callsOf('GetState').length === 2);
  for (let i = 0; i < 4; i++) {
    await page.clock.runFor(1000);
    await settle(page);
  }
  assert.deepEqual(await counts(), [2, 1], 'still waiting 4 s after asking');

  // Given up at 5 s; the poll after that asks again.
  fake.on('GetState', () => uiState({ accounts: null, statusBig: '三' }));
  await page.clock.runFor(2000);
  await page.locator('#status-big', { hasText: '三' }).waitFor();
  assert.equal(fake.callsOf('GetState').length, 3);

  // The answer of the request given up comes late and changes nothing.
  slow.resolve(uiState({ accounts: null, statusBig: '二' }));
  await waitUntil(async () => (await counts())[1] === 3);
  await settle(page);
  assert.equal(await text(page, '#status-big'), '三');
  await tick();
  assert.equal(await text(page, '#status-big'), '三');
  await close();
});

test('a folder count changed by someone else rebuilds navigation and view; other changes leave a non-home view alone', async () => {
  const one = account({ folders: [{ path: '/docs/a', accIdx: 0 }] });
  const { page, fake, tick, close } = await openPage({ state: uiState({ accounts: [one] }) });
  await page.click('#nav .nav-item:has-text("我的知識庫")');
  await page.locator('.folder').first().waitFor();
  await page.evaluate(() => { document.querySelector('#view h2').dataset.mark = 'kept'; });

  fake.state = uiState({ accounts: [one], statusBig: '只有標題變了' });
  await tick();
  assert.equal(await page.locator('#view h2[data-mark="kept"]').count(), 1, 'view kept');

  const two = account({ folders: [{ path: '/docs/a', accIdx: 0 }, { path: '/docs/b', accIdx: 0 }] });
  fake.state = uiState({ accounts: [two] });
  await tick();
  assert.equal(await page.locator('#view h2[data-mark="kept"]').count(), 0, 'view rebuilt');
  assert.equal(await page.locator('.folder').count(), 2);
  assert.equal(await text(page, '#nav .nav-item.current .nav-count'), '2');
  await close();
});

test('theme: only an exact "dark" in storage gives the dark theme; the button switches and stores', async () => {
  const cases = [
    { stored: 'dark', theme: 'dark', face: '☀' },
    { stored: 'Dark', theme: 'light', face: '☾' },
    { stored: 'DARK', theme: 'light', face: '☾' },
    { stored: ' dark', theme: 'light', face: '☾' },
    { stored: 'light', theme: 'light', face: '☾' },
    { stored: undefined, theme: 'light', face: '☾' },
  ];
  for (const c of cases) {
    const { page, close } = await openPage({ theme: c.stored });
    assert.equal(await page.getAttribute('html', 'data-theme'), c.theme, `stored ${c.stored}`);
    assert.equal(await text(page, '#theme'), c.face, `stored ${c.stored}`);
    assert.equal(await page.getAttribute('#theme', 'title'), '切換淺色／深色');
    await close();
  }

  const { page, close } = await openPage({});
  await page.click('#theme');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await text(page, '#theme'), '☀');
  assert.equal(await page.evaluate(() => localStorage.getItem('dovrel_app_theme')), 'dark');
  assert.equal(await page.locator('.wm-dark').isVisible(), true);
  assert.equal(await page.locator('.wm-light').isVisible(), false);
  const ink = await page.evaluate(() => getComputedStyle(document.body).color);
  assert.equal(ink, 'rgb(253, 252, 251)');
  await page.click('#theme');
  assert.equal(await page.evaluate(() => localStorage.getItem('dovrel_app_theme')), 'light');
  assert.equal(await page.locator('.wm-light').isVisible(), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).color), 'rgb(23, 24, 26)');
  await close();
});

test('theme without storage: light, and switching still works', async () => {
  const { page, errors, close } = await openPage({
    initScript: () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('no storage here'); } });
    },
  });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await page.click('#theme');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(errors, []);
  await close();
});

// The desktop's own font comes first; the CJK family is named as Debian names it, beside the
// name other systems use.
test('fonts: the system font first, then the named families with the CJK family as Debian names it', async () => {
  const { page, close } = await openPage({ state: uiState({ accounts: [account()] }) });
  const fonts = await page.evaluate(() => [document.body, document.querySelector('#sync-now')].map((el) => getComputedStyle(el).fontFamily));
  assert.deepEqual(fonts, Array(2).fill('system-ui, "IBM Plex Sans", "PingFang TC", "Noto Sans TC", "Noto Sans CJK TC", "Microsoft JhengHei", sans-serif'));
  await close();
});

test('the theme face before the script runs is ◐', async () => {
  const { readFile } = await import('node:fs/promises');
  const html = await readFile(new URL('../../src/app/frontend/dist/index.html', import.meta.url), 'utf8');
  assert.match(html, /id="theme"[^>]*>◐</);
  assert.match(html, />啟動中…</);
});

test('dialogs: backdrop click and Escape close; the poll never rebuilds an open dialog', async () => {
  const { page, fake, tick, close } = await openPage({ state: uiState({ accounts: [account()] }) });
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('button:has-text("新增知識庫帳號")');
  await page.fill('input[name="url"]', 'https://api.kb.example');
  fake.state = uiState({ accounts: [account(), account({ name: '第二個' })] });
  await tick();
  assert.equal(await page.inputValue('input[name="url"]'), 'https://api.kb.example');
  assert.equal(await page.locator('#sheet').isVisible(), true);
  const box = await page.locator('#sheet').boundingBox();
  assert.ok(box.width <= 460, `sheet ${box.width} wide`);

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#overlay').isVisible(), false);

  await page.click('button:has-text("新增知識庫帳號")');
  await page.click('#sheet h2'); // inside the sheet: stays
  assert.equal(await page.locator('#overlay').isVisible(), true);
  await page.mouse.click(5, 5); // the backdrop
  assert.equal(await page.locator('#overlay').isVisible(), false);
  await settle(page);
  await close();
});

test('dialogs: a double click on the opening button or a drag out of a field leaves the dialog open; the page behind takes no keys', async () => {
  const { page, close } = await openPage({ state: uiState({ accounts: [account({ folders: [{ path: '/docs/a', accIdx: 0 }] })] }) });
  await page.click('#nav .nav-item:has-text("首頁")');
  // The second click lands on the backdrop that the first one just put there.
  await page.dblclick('button:has-text("新增知識庫帳號")');
  assert.equal(await page.locator('#overlay').isVisible(), true, 'double click');

  // Selecting the address with the mouse and letting go outside the sheet.
  await page.fill('input[name="url"]', 'https://api.kb.example/a/long/address');
  const field = await page.locator('input[name="url"]').boundingBox();
  await page.mouse.move(field.x + field.width - 4, field.y + field.height / 2);
  await page.mouse.down();
  await page.mouse.move(5, 5, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.locator('#overlay').isVisible(), true, 'drag out of a field');
  assert.equal(await page.inputValue('input[name="url"]'), 'https://api.kb.example/a/long/address');

  // Focus never rests on the page behind, however far the keys go back, and Escape returns
  // it to the button that opened the dialog.
  // Escape that only ends an input method's composition keeps the dialog.
  await page.focus('input[name="email"]');
  await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', isComposing: true, bubbles: true })));
  assert.equal(await page.locator('#overlay').isVisible(), true, 'Escape while composing');

  await page.keyboard.press('Escape');
  await page.click('#nav .nav-item:has-text("我的知識庫")');
  await page.click('button:has-text("移除")');
  const behind = () => page.evaluate(() => Boolean(document.activeElement.closest('#main, #sidebar')));
  assert.equal(await behind(), false, 'right after opening');
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await behind(), false, `after ${i + 1} × Shift+Tab`);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '移除');
  await close();
});

test('a double click on any button of a view acts once', async () => {
  const { page, fake, close } = await openPage({ state: uiState({ accounts: [account()], engineTrouble: true }) });
  const cases = [
    ['App 界面', '重新整理', 'ListApps'],
    ['首頁', '打開紀錄檔資料夾', 'OpenLogFolder'],
    ['我的知識庫', '開啟知識庫網頁', 'OpenURL'],
    ['版本與更新', '開啟使用說明', 'OpenURL'],
  ];
  for (const [view, button, op] of cases) {
    await page.click(`#nav .nav-item:has-text("${view}")`);
    const before = fake.callsOf(op).length;
    await page.dblclick(`#view button:has-text("${button}")`);
    await settle(page);
    assert.equal(fake.callsOf(op).length, before + 1, button);
  }
  // Buttons that stay on screen while their call runs are held down meanwhile.
  fake.on('CheckUpdate', () => ({ current: '0.18.36', latest: '0.19.0', available: true, staged: true }));
  await page.click('#view button:has-text("檢查更新")');
  await page.dblclick('#view button:has-text("重新啟動以完成更新")');
  await settle(page);
  assert.equal(fake.callsOf('ApplyUpdate').length, 1);
  await close();
});

test('another view starts at its top; the same view rebuilt by the poll keeps its place', async () => {
  const folders = (n) => Array.from({ length: n }, (_, i) => ({ path: `/docs/${i}`, accIdx: 0 }));
  const files = Array.from({ length: 80 }, (_, i) => `檔案${i}.doc（舊版 Word）`);
  const { page, fake, tick, close } = await openPage({
    state: uiState({ accounts: [account({ folders: folders(60) })], skipped: { title: '略過', note: '', files, more: 0, other: '' } }),
  });
  const top = () => page.evaluate(() => document.querySelector('#view').scrollTop);
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.evaluate(() => { const v = document.querySelector('#view'); v.scrollTop = v.scrollHeight; });
  assert.ok((await top()) > 0);
  await page.click('#nav .nav-item:has-text("我的知識庫")');
  assert.equal(await top(), 0);

  await page.evaluate(() => { document.querySelector('#view').scrollTop = 500; });
  fake.state = uiState({ accounts: [account({ folders: folders(61) })] });
  await tick();
  assert.equal(await page.locator('.folder').count(), 61);
  assert.equal(await top(), 500);
  await close();
});
