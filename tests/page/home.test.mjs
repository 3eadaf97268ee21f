// The home view: onboarding without accounts; with accounts the cards, each following the state.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, uiState, account, closeBrowser, text, waitUntil } from './harness.mjs';

after(closeBrowser);

test('onboarding: two steps, their dots, and where each button leads', async () => {
  const { page, fake, close } = await openPage({ state: uiState({ accounts: null }) });
  assert.equal(await text(page, '.caption'), '第 1 步・共 2 步・認識 Dovrel');
  assert.deepEqual(await page.locator('.ob-dot').allInnerTexts(), ['1', '2']);
  assert.equal(await page.locator('.ob-dot').first().getAttribute('class'), 'ob-dot current');
  assert.deepEqual(await page.locator('.onboarding > p:not(.caption)').allInnerTexts(), [
    '① 你指定一個資料夾，Dovrel 會在背景幫你看著它。',
    '② 資料夾裡新增或修改的檔案，會被自動整理成一張張「知識卡」。',
    '③ 之後不管在哪台電腦、哪個裝置，打開你的知識庫網站，或讓你的 AI 助理直接問，都找得到。',
  ]);

  await page.click('button:has-text("開始設定")');
  assert.equal(await text(page, '.caption'), '第 2 步・共 2 步・連上你的知識庫');
  assert.equal(await text(page, '.onboarding h2'), '你已經有知識庫了嗎？');
  assert.deepEqual(await page.locator('.ob-dot').allInnerTexts(), ['✓', '2']);
  assert.match(await page.locator('.ob-dot').nth(1).getAttribute('class'), /current/);
  assert.equal(await text(page, '.choice:nth-child(2) p'),
    '免費申請一個，幾分鐘完成。\n填完會拿到網址、帳號、密碼——回到這裡，按左邊「連上知識庫」貼上去就完成。');
  assert.equal(await text(page, '.choice:nth-child(2) p b'), '回到這裡');

  await page.click('button:has-text("免費申請一個")');
  assert.deepEqual(fake.callsOf('OpenURL'), [['https://dovrel.app/install']]);

  await page.click('button:has-text("連上知識庫")');
  assert.equal(await text(page, '#sheet h2'), '連上你的知識庫');
  await page.click('#cn-cancel');

  await page.click('button:has-text("‹ 上一步")');
  assert.equal(await text(page, '.onboarding h2'), '歡迎使用 Dovrel');
  await close();
});

// The window opens with a page of 956×560 and may be made smaller: step 2's way back shows
// whole without scrolling, and the connect dialog keeps its place when a refusal appears in it.
test('in a window of the usual size or smaller the way back shows whole and the connect dialog stays put', async () => {
  for (const [width, height] of [[956, 560], [816, 520]]) {
    const viewport = { width, height };
    const { page, fake, close } = await openPage({
      state: uiState({ accounts: null, statusBig: '同步引擎沒有在跑', statusSub: '還沒連上知識庫 ⇒ 按「新增知識庫帳號」就會開始', engineTrouble: true }),
      viewport,
    });
    await page.click('button:has-text("開始設定")');
    const back = await page.locator('button:has-text("‹ 上一步")').boundingBox();
    assert.ok(back.x >= 0 && back.y >= 0 && back.x + back.width <= width && back.y + back.height <= height,
      `${width}: the way back at ${JSON.stringify(back)}`);
    assert.equal(await page.evaluate(() => document.querySelector('#view').scrollTop), 0);

    fake.on('Connect', () => { throw '帳號或密碼不對'; });
    await page.click('button:has-text("連上知識庫")');
    const before = await page.locator('#sheet').boundingBox();
    await page.click('#cn-ok');
    await page.locator('#cn-err', { hasText: '帳號或密碼不對' }).waitFor();
    assert.deepEqual(await page.locator('#sheet').boundingBox(), before, `${width}: the dialog moved`);
    await close();
  }
});

test('the step list: dots by state, the current step in bold with a pulsing dot, meta at the right', async () => {
  const steps = [
    { title: '看守資料夾', meta: '有變動就自動開始', state: 'done' },
    { title: '發現變化', state: 'done' },
    { title: '用 AI 整理成知識卡', meta: '進行中', state: 'now' },
    { title: '上傳到你的知識庫', state: '' },
  ];
  const { page, close } = await openPage({ state: uiState({ accounts: [account()], steps }) });
  await page.click('#nav .nav-item:has-text("首頁")');
  const rows = page.locator('.steps .step');
  assert.deepEqual(await rows.locator('.step-title').allInnerTexts(), steps.map((s) => s.title));
  assert.deepEqual(await rows.locator('.step-meta').allInnerTexts(), ['有變動就自動開始', '', '進行中', '']);
  const look = () => rows.evaluateAll((els) => els.map((el) => {
    const dot = getComputedStyle(el.querySelector('.dot'));
    return [dot.backgroundColor, Number(getComputedStyle(el).fontWeight) >= 600, dot.opacity];
  }));
  assert.deepEqual(await look(), [
    ['rgb(29, 122, 72)', false, '1'],
    ['rgb(29, 122, 72)', false, '1'],
    ['rgb(176, 74, 47)', true, '1'],
    ['rgb(185, 183, 177)', false, '1'],
  ]);
  // The current step's dot pulses: faded for one half of each 1.1 s period, the others stay.
  await page.clock.runFor(550);
  assert.deepEqual((await look()).map((l) => l[2]), ['1', '1', '0.35', '1']);
  await page.clock.runFor(550);
  assert.deepEqual((await look()).map((l) => l[2]), ['1', '1', '1', '1']);
  await close();
});

// Each card shows only while its part of the state is there, and the poll takes it away again.
test('home cards appear and disappear with the state', async () => {
  const base = { accounts: [account({ folders: [{ path: '/a', accIdx: 0 }] })] };
  const { page, fake, tick, close } = await openPage({ state: uiState(base) });
  await page.click('#nav .nav-item:has-text("首頁")');
  const headings = () => page.locator('#view .card h3').allInnerTexts();
  assert.deepEqual(await headings(), ['現在的狀態', '知識庫版本', '總計']);

  const quota = { achievement: '今天整理了 40 份', guarantee: '明天 08:00 會自動恢復', exit_options: '改用 Gemini', resume_at: '2030-01-01T00:00:00Z' };
  fake.state = uiState({
    ...base,
    quota,
    engineTrouble: true,
    progress: { total: 12, done: 7, pending: 3, cantSync: 2, groups: [{ category: '檔案讀不了', count: 2 }] },
    skipped: { title: '有 3 個檔案現在還讀不了', note: '這些格式我們還沒支援', files: ['a.doc（舊版 Word）'], more: 2, other: '另外有 1 個不是文件的檔案' },
  });
  await tick();
  assert.deepEqual(await headings(), [
    '現在的狀態', '今天整理了 40 份 🎉', '需要回報這個問題？', '你的檔案', '有 3 個檔案現在還讀不了', '知識庫版本', '總計',
  ]);
  assert.deepEqual(await page.locator('.quota p').allInnerTexts(), [
    '今天的免費 AI 額度用完了，先休息一下。明天 08:00 會自動恢復。',
    '還有 3 份排隊中——會自動接著跑，你不用重丟。',
    '急著要的話：改用 Gemini。',
  ]);
  assert.deepEqual(await page.locator('.quota p b').allInnerTexts(), ['明天 08:00 會自動恢復', '3']);
  await page.click('.quota button:has-text("看看怎麼做")');
  assert.deepEqual(fake.callsOf('OpenURL').at(-1), ['https://dovrel.app/docs/']);

  assert.equal(await text(page, '.trouble p:first-of-type'),
    '詳細的錯誤紀錄已經自動存在你電腦裡，不必開啟任何設定。\n把 collector.log 和 app.log 傳給我們就能查。');
  assert.equal(await text(page, '.trouble .dim'), '/home/u/.dovrel-rag');
  await page.click('button:has-text("打開紀錄檔資料夾")');
  assert.deepEqual(fake.callsOf('OpenLogFolder'), [[]]);

  assert.deepEqual(await page.locator('.files .fig').allInnerTexts(), ['12\n共幾份', '7\n已送上去', '3\n排隊中', '2\n送不上去']);
  assert.equal(await page.locator('#reasons').isVisible(), true);
  assert.equal(await page.locator('.groups').isVisible(), false, 'folded at first');
  await page.click('#reasons summary');
  // Read once the opened section shows its lines (an element in a closed one reads as ''); one
  // that closed itself again never shows them and fails here.
  const reasons = () => page.locator('.groups li').allInnerTexts();
  await waitUntil(async () => (await reasons()).join('|') === '檔案讀不了\n2 份');
  assert.deepEqual(await reasons(), ['檔案讀不了\n2 份']);
  await tick(); // the poll rebuilds home, the reasons stay open
  assert.equal(await page.locator('.groups').isVisible(), true);
  assert.equal(await text(page, '#reasons p'), '這些會自動重試，你不用重丟；細節與怎麼處理，看說明文件。');

  assert.deepEqual(await page.locator('.skipped-files li').allInnerTexts(), ['a.doc（舊版 Word）', '…等 2 個']);
  assert.deepEqual(await page.locator('.skipped > p').allInnerTexts(), ['這些格式我們還沒支援', '另外有 1 個不是文件的檔案']);

  // No pending documents: no queue line; nothing can't sync: no reasons; no more, no other.
  fake.state = uiState({
    ...base,
    quota,
    progress: { total: 5, done: 5, pending: 0, cantSync: 0, groups: null },
    skipped: { title: '有 1 個檔案沒有被整理', note: '看起來不是文件', files: ['x.png'], more: 0, other: '' },
  });
  await tick();
  assert.equal(await page.locator('.quota p').count(), 2);
  assert.equal(await page.locator('#reasons').count(), 0);
  assert.deepEqual(await page.locator('.skipped-files li').allInnerTexts(), ['x.png']);
  assert.equal(await page.locator('.skipped > p').count(), 1);

  fake.state = uiState(base);
  await tick();
  assert.deepEqual(await headings(), ['現在的狀態', '知識庫版本', '總計']);
  await close();
});

// The element reports a click on its summary with a toggle event that comes later; a poll that
// rebuilds home in between must show the reasons as the click left them. Here the toggle
// events never reach the page, as if each came after the rebuild.
test('the reasons stay as the click left them when the poll rebuilds home before the element reports it', async () => {
  const state = (done) => uiState({
    accounts: [account({ folders: [{ path: '/a', accIdx: 0 }] })],
    progress: { total: 12, done, pending: 0, cantSync: 2, groups: [{ category: '檔案讀不了', count: 2 }] },
  });
  const { page, fake, tick, close } = await openPage({ state: state(7) });
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.evaluate(() => window.addEventListener('toggle', (ev) => ev.stopImmediatePropagation(), true));
  // The figure "已送上去" shows the new state once the poll has rebuilt the view.
  const shown = (done) => page.locator('.files .fig:nth-child(2) b', { hasText: String(done) }).waitFor();

  await page.click('#reasons summary');
  await page.locator('.groups').waitFor();
  fake.state = state(8);
  await tick();
  await shown(8);
  assert.equal(await page.locator('.groups').isVisible(), true, 'open after the rebuild');

  await page.click('#reasons summary');
  await waitUntil(async () => !(await page.locator('.groups').isVisible()));
  fake.state = state(9);
  await tick();
  await shown(9);
  assert.equal(await page.locator('.groups').isVisible(), false, 'closed after the rebuild');
  await close();
});

test('version texts of each account, the install button with the e-mail, and the totals', async () => {
  const accounts = [
    account({ name: '甲', email: 'a+b@x.example', cloudVerKnown: true, cloudVerStale: true, cloudVerMine: '1.0', cloudVerLatest: '1.2', folders: [{ path: '/1', accIdx: 0 }] }),
    account({ name: '乙', cloudVerKnown: true, cloudVerStale: false, cloudVerMine: '1.2', folders: [{ path: '/2', accIdx: 1 }, { path: '/3', accIdx: 1 }] }),
    account({ name: '丙', cloudVerKnown: false, cloudVerMine: '0.9' }),
    account({ name: '丁', cloudVerKnown: false, cloudVerMine: undefined }),
  ];
  const { page, fake, close } = await openPage({ state: uiState({ accounts }) });
  await page.click('#nav .nav-item:has-text("首頁")');
  assert.deepEqual(await page.locator('.versions .ver').allInnerTexts(), [
    '有新版可更新（目前 1.0 → 最新 1.2） 前往安裝頁更新',
    '已是最新版（1.2）',
    '已知版本 0.9，暫時查不到最新版本（稍後會自動再查）',
    '目前連不上這個知識庫，查不到版本',
  ]);
  await page.click('button:has-text("前往安裝頁更新")');
  assert.deepEqual(fake.callsOf('OpenURL'), [['https://dovrel.app/install?email=a%2Bb%40x.example']]);
  assert.deepEqual(await page.locator('.figs').last().locator('.fig').allInnerTexts(), ['4\n個知識庫', '3\n個資料夾在看守']);
  // The stale account carries the warning dot in the navigation.
  assert.equal(await page.locator('#nav .nav-item:has-text("甲") .warn-dot').getAttribute('title'), '有新版可更新');
  assert.equal(await page.locator('#nav .warn-dot').count(), 1);
  // With accounts, home ends with the button that opens the connect dialog.
  await page.click('#view > .actions button:has-text("新增知識庫帳號")');
  assert.equal(await text(page, '#sheet h2'), '連上你的知識庫');
  await close();
});

// Every change the page makes to the document from now on, each named by where it happened:
// the header's element, the step row (by its index), or the view.
async function recordChanges(page) {
  await page.evaluate(() => {
    window.__changes = [];
    const where = (node) => {
      const el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
      const row = el.closest('.steps .step');
      if (row) return `step ${Array.from(row.parentElement.children).indexOf(row)}`;
      const head = el.closest('#header [id]');
      if (head) return `#${head.id}`;
      return el.closest('#view') ? 'view' : el.id ? `#${el.id}` : el.nodeName;
    };
    new MutationObserver((records) => {
      for (const r of records) window.__changes.push(where(r.target));
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  // The observer hears of a change in the microtasks right after it, long before a tick ends.
  return () => page.evaluate(() => [...new Set(window.__changes)].sort());
}

// A pass starts and ends: the steps change, and with them only their rows and the header;
// every other node of the home view stays the very node it was.
test('a changed step changes its row and nothing else of the home view', async () => {
  const idle = uiState({ accounts: [account({ folders: [{ path: '/a', accIdx: 0 }] })] });
  const syncing = {
    ...idle,
    statusBig: '同步中… 正在讀檔並整理成知識卡',
    statusSub: '請稍候，完成後會顯示整理了幾份',
    syncing: true,
    steps: [
      { title: '看守資料夾', meta: '有變動就自動開始', state: 'done' },
      { title: '發現變化', state: 'done' },
      { title: '用 AI 整理成知識卡', meta: '進行中', state: 'now' },
      { title: '上傳到你的知識庫', state: '' },
    ],
  };
  const { page, fake, tick, close } = await openPage({ state: idle });
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.evaluate(() => document.querySelectorAll('#view *').forEach((el) => { el.__before = true; }));
  const kept = () => page.evaluate(() => Array.from(document.querySelectorAll('#view *')).every((el) => el.__before));
  const rows = () => page.locator('.steps .step').evaluateAll((els) => els.map((el) => [el.className, el.querySelector('.step-meta').textContent]));
  const changes = await recordChanges(page);

  fake.state = syncing;
  await tick();
  assert.deepEqual(await rows(), [
    ['step done', '有變動就自動開始'], ['step done', ''], ['step now', '進行中'], ['step ', ''],
  ]);
  assert.equal(await kept(), true, 'no node of the view was replaced');
  assert.deepEqual(await changes(), ['#status-big', '#status-sub', '#sync-dot', 'step 1', 'step 2']);
  // While the pass shows, the header's dot and the current step's pulse together.
  const dots = () => page.locator('#sync-dot, .step.now .dot').evaluateAll((els) => els.map((el) => getComputedStyle(el).opacity));
  await page.clock.runFor(550);
  assert.deepEqual(await dots(), ['0.35', '0.35']);
  await page.clock.runFor(550);
  assert.deepEqual(await dots(), ['1', '1']);

  fake.state = idle;
  await tick();
  assert.deepEqual(await rows(), [
    ['step done', '有變動就自動開始'], ['step ', '等待中'], ['step ', ''], ['step ', ''],
  ]);
  assert.equal(await kept(), true, 'no node of the view was replaced');
  await close();
});

// A config.json the app refuses (text that is no UTF-8, nested too deep…) is no first start and
// no missing knowledge base: while it is refused the app never rewrites it, so every view that
// would edit it says why it is refused and where the file is instead, whichever view was open
// when the refusal came; once the file reads well again the views are themselves again.
test('a refused config.json: the views that would edit it say why instead, until it reads well', async () => {
  const file = '/home/u/.dovrel-rag/config.json';
  const refusal = 'config.json 解析失敗：第 3 行第 30 個位元組不是 UTF-8 文字（可能是用別的編碼存的，請改存成 UTF-8）';
  const refused = (text = refusal) => uiState({
    accounts: null,
    statusBig: '設定檔 config.json 讀不了，同步停著',
    statusSub: text,
    engineTrouble: true,
    configRefused: { text, file },
  });
  const card = async (page, text = refusal) => {
    assert.equal(await page.locator('#view .refused').count(), 1);
    assert.equal(await page.locator('#view .refused h3').innerText(), '設定檔 config.json 讀不了');
    assert.equal(await page.locator('#view .refused .err').innerText(), text);
    assert.equal(await page.locator('#view .refused .path').innerText(), file);
    // Nothing that would write the file: no first-start steps, connection, folder or AI save.
    for (const sel of ['.onboarding', '[data-act="connect"]', '[data-act="add-folder"]', '[data-act="save-ai"]', '.trouble']) {
      assert.equal(await page.locator(`#view ${sel}`).count(), 0, sel);
    }
  };

  // Refused from the start: the home view, and the navigation of a page without accounts.
  const first = await openPage({ state: refused() });
  await card(first.page);
  assert.equal(await text(first.page, '#status-big'), '設定檔 config.json 讀不了，同步停著');
  assert.equal(await text(first.page, '#status-sub'), refusal);
  assert.deepEqual(await first.page.locator('#nav .nav-label').allInnerTexts(), ['首頁', 'AI 設定', '版本與更新']);
  await first.page.click('#view button:has-text("打開設定檔所在的資料夾")');
  assert.deepEqual(first.fake.callsOf('OpenLogFolder'), [[]]);
  await first.page.click('#nav .nav-item:has-text("AI 設定")');
  await card(first.page);
  await first.page.click('#nav .nav-item:has-text("版本與更新")');
  assert.equal(await first.page.locator('#view .refused').count(), 0, 'an update never touches the file');
  await first.close();

  // Refused while the apps view or a knowledge base shows; another fault in the file is followed.
  for (const label of [null, '我的知識庫']) {
    const { page, fake, tick, close } = await openPage({ state: uiState({ accounts: [account()] }) });
    if (label) await page.click(`#nav .nav-item:has-text("${label}")`);
    fake.state = refused();
    await tick();
    await card(page);
    const deeper = 'config.json 解析失敗：內容一層包一層超過 100 層，讀不了';
    fake.state = refused(deeper);
    await tick();
    await card(page, deeper);
    fake.state = uiState({ accounts: [account()] });
    await tick();
    assert.equal(await page.locator('#view .refused').count(), 0);
    assert.equal(await page.locator('#nav .nav-item:has-text("我的知識庫")').count(), 1);
    if (label) assert.equal(await text(page, '.view-head h2'), '我的知識庫');
    await close();
  }
});
