// Every value the page inserts comes from outside (folder names, app replies, error texts);
// each must show as the text it is, never as markup.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeApp, openPage, uiState, account, closeBrowser, settle } from './harness.mjs';

after(closeBrowser);

const evil = `<b class="evil">x</b><img class="evil" src="x" onerror="window.__pwned=1">"&amp;'<script>window.__pwned=2</script>`;

const hostile = uiState({
  version: evil,
  statusBig: evil,
  statusSub: evil,
  accounts: [
    account({
      name: evil, host: evil, email: evil, cloudVerKnown: true, cloudVerStale: true, cloudVerMine: evil, cloudVerLatest: evil,
      folders: [{ path: evil, accIdx: 0 }, { path: evil + '2', accIdx: 0, retiring: true, retireError: evil }],
    }),
    account({ name: evil + 'B', cloudVerKnown: false, cloudVerMine: evil }),
  ],
  steps: [{ title: evil, meta: evil, state: 'now' }],
  skipped: { title: evil, note: evil, files: [evil], more: 1, other: evil },
  engineTrouble: true,
  progress: { total: 1, done: 0, pending: 1, cantSync: 1, groups: [{ category: evil, count: 1 }] },
  logFolder: evil,
  quota: { achievement: evil, guarantee: evil, exit_options: evil, resume_at: '' },
});

async function assertInert(page, where) {
  const found = await page.evaluate(() => ({
    injected: document.querySelectorAll('.evil, img[src="x"]').length,
    scripts: [...document.querySelectorAll('script')].filter((s) => !s.src).length,
    pwned: window.__pwned ?? null,
  }));
  assert.deepEqual(found, { injected: 0, scripts: 0, pwned: null }, where);
  const shown = await page.evaluate(() => document.body.innerText + [...document.querySelectorAll('input')].map((i) => i.value).join(''));
  assert.ok(shown.includes(evil), `${where}: the text shows as written`);
}

test('hostile texts in every field of the state, the dialogs and the update replies render as text', async () => {
  const fake = new FakeApp(hostile)
    .on('PlanFolderCleanup', () => ({ root: evil, remove: [{ rel: evil, is_dir: true, files: 1 }], keep: [{ rel: evil, reason: evil }], files: 1, bytes: 1 }))
    .on('RemoveFolder', () => { throw evil; })
    .on('Connect', () => { throw evil; })
    .on('SetAI', () => { throw evil; })
    .on('SyncNow', () => { throw evil; })
    .on('CheckUpdate', () => ({ current: evil, latest: evil, available: true, notes: evil, staged: false, err: evil }))
    .on('ExportDiagnostics', () => evil);
  const { page, outside, close } = await openPage({ fake });

  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#reasons summary');
  await page.click('#sync-now');
  await page.locator('#sync-err').waitFor();
  await assertInert(page, 'home');

  await page.click('#nav .nav-item >> nth=2'); // the first knowledge base
  const title = await page.locator('.folder-path').first().getAttribute('title');
  assert.equal(title, evil, 'tooltip attribute');
  await assertInert(page, 'knowledge base');

  await page.click('button:has-text("移除")');
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan .plan-list').first().waitFor();
  await page.click('#rm-ok');
  await page.locator('#rm-err').waitFor();
  await assertInert(page, 'remove dialog');
  await page.keyboard.press('Escape');

  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#view > .actions button');
  await page.fill('input[name="url"]', evil);
  await page.click('#cn-ok');
  await page.locator('#cn-err').waitFor();
  await assertInert(page, 'connect dialog');
  await page.keyboard.press('Escape');

  await page.click('#nav .nav-item:has-text("AI 設定")');
  await page.click('button:has-text("儲存")');
  await page.locator('#ai-err').waitFor();
  await assertInert(page, 'AI view');

  await page.click('#nav .nav-item:has-text("版本與更新")');
  await page.click('button:has-text("檢查更新")');
  await page.locator('.notes').waitFor();
  await page.click('button:has-text("匯出診斷檔")');
  await page.locator('#diag-line', { hasText: '已存到：' }).waitFor();
  await assertInert(page, 'update view');
  assert.deepEqual(outside, []);
  await close();
});

test('hostile app names, icons, versions, details, workflows and replies render as text', async () => {
  const fake = new FakeApp(uiState({ accounts: [account({ name: evil }), account({ name: evil + '2' })] }))
    .on('ListApps', (i) => (i === 0
      ? { accIdx: 0, account: evil, host: evil, apps: [{ id: evil, name: evil, icon: evil, hasUi: false, version: evil }], error: '', source: 'session' }
      : { accIdx: 1, account: evil, host: evil, apps: null, error: evil, source: '' }))
    .on('GetApp', (acc, id) => ({ id, name: evil, icon: evil, version: evil, hasUi: false, uiHtml: '', workflows: [{ name: evil, description: evil }], actions: null, needsLogin: false, email: evil, error: '' }))
    .on('RunAppAction', () => evil);
  const { page, outside, close } = await openPage({ fake });
  await page.locator('.app-cell').first().waitFor();
  assert.equal(await page.locator('.app-cell').first().getAttribute('title'), `${evil} · v${evil}`);
  await assertInert(page, 'apps grid');

  await page.click('.chip >> nth=1');
  await page.locator('#view .err').waitFor();
  await assertInert(page, 'failed list');

  await page.click('.chip >> nth=0');
  await page.click('.app-cell >> nth=0');
  await page.locator('.workflow').waitFor();
  assert.deepEqual(fake.callsOf('GetApp'), [[0, evil]]);
  await page.click('.workflow button');
  await page.locator('.wf-out', { hasText: '完成：' }).waitFor();
  await assertInert(page, 'app view');
  await page.click('#nav .nav-item.sub');

  fake.on('GetApp', () => ({ id: 'x', name: 'x', icon: '', version: '', hasUi: false, uiHtml: '', workflows: null, actions: null, needsLogin: true, email: evil, error: '' }));
  fake.on('PortalLogin', () => { throw evil; });
  await page.click('#nav .nav-item:has-text("App 界面")');
  await page.click('.app-cell >> nth=0');
  await page.locator('.login').waitFor();
  assert.equal(await page.inputValue('input[name="login-email"]'), evil);
  await page.click('button:has-text("登入")');
  await page.locator('#login-err').waitFor();
  await assertInert(page, 'sign-in card');

  fake.on('GetApp', () => ({ id: 'x', name: 'x', icon: '', version: '', hasUi: false, uiHtml: '', workflows: null, actions: null, needsLogin: false, email: '', error: evil }));
  await page.click('#nav .nav-item:has-text("App 界面")');
  await page.click('.app-cell >> nth=0');
  await page.locator('#view .err').waitFor();
  await assertInert(page, 'detail error');
  await settle(page);
  assert.deepEqual(outside, []);
  await close();
});

// A damaged entry must not stop the page: before, one null account left the page without any
// navigation for good, and one null app or folder left its view unbuilt.
test('damaged records (null, numbers, lists, texts where records belong) show empty and stop nothing', async () => {
  const damaged = uiState({
    accounts: [
      null,
      7,
      ['a list'],
      account({
        name: '完好的', email: '\uD800me@kb.example', cloudVerStale: true, cloudVerLatest: '2.0.0',
        folders: [null, 5, { path: '/docs/ok', accIdx: 3 }, { path: '/docs/text-flag', accIdx: 3, retiring: 'false' }],
      }),
    ],
    engineTrouble: 'false',
    steps: [null, 5, { title: '看守資料夾', state: 'done' }],
    quota: 7,
    skipped: 'not a record',
    progress: 'not a record',
    statusBig: { not: 'a text' },
  });
  const fake = new FakeApp(damaged)
    .on('ListApps', () => ({ accIdx: 0, apps: [null, 3, { id: 'a', name: 'A', icon: 'A', hasUi: false, version: '' }], error: '' }))
    .on('PlanFolderCleanup', () => ({ remove: [null, { rel: '.wiki', is_dir: true, files: 2 }], keep: [7], files: 2 }));
  const { page, errors, close } = await openPage({ fake });
  assert.equal(await page.locator('#nav .nav-item:has-text("完好的")').count(), 1);
  await page.locator('.app-cell', { hasText: 'A' }).first().waitFor();
  assert.equal(await page.locator('.app-cell').count(), 4);

  await page.click('#nav .nav-item:has-text("首頁")');
  assert.equal(await page.locator('.card.quota, .card.skipped, .card.files, .card.trouble').count(), 0);
  assert.equal(await page.locator('.step').count(), 3);
  // An e-mail holding half a surrogate pair still opens the installation page.
  await page.click('button:has-text("前往安裝頁更新")');
  await settle(page);
  assert.deepEqual(fake.callsOf('OpenURL'), [['https://dovrel.app/install?email=%EF%BF%BDme%40kb.example']]);

  await page.click('#nav .nav-item:has-text("完好的")');
  assert.equal(await page.locator('.folder').count(), 4);
  assert.equal(await page.locator('.folder:has-text("/docs/text-flag") button:has-text("移除")').count(), 1, 'a flag written as text is not set');
  await page.click('.folder:has-text("/docs/ok") button');
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan .plan-list').first().waitFor();
  assert.deepEqual(await page.locator('#rm-plan li').allInnerTexts(), ['（0 個檔）', '.wiki／（2 個檔）', '—']);
  assert.deepEqual(errors, []);
  await close();
});

// Where the characters of a text node lie, left to right on the screen.
const xs = (page, sel, words) => page.evaluate(([sel, words]) => {
  const root = document.querySelector(sel);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = n.data.indexOf(words);
    if (at < 0) continue;
    return [...words].map((_, i) => {
      const r = document.createRange();
      r.setStart(n, at + i);
      r.setEnd(n, at + i + 1);
      return r.getBoundingClientRect().x;
    });
  }
  return null;
}, [sel, words]);

const increasing = (a) => a !== null && a.every((x, i) => i === 0 || x > a[i - 1]);

test('a direction override inside a value never turns our own words around it', async () => {
  const rlo = '/Users/me/\u202Egnp.exe';
  const fake = new FakeApp(uiState({ accounts: [account({ name: '\u202E甲庫', folders: [{ path: rlo, accIdx: 0 }], cloudVerKnown: false, cloudVerMine: '\u202E1.4' })] }))
    .on('ListApps', () => new Promise(() => {}));
  const { page, close } = await openPage({ fake });
  assert.ok(increasing(await xs(page, '#view .view-head .dim', ' · 查詢中')), 'apps head');
  assert.ok(increasing(await xs(page, '#view .card', '」裝了哪些')), 'apps loading card');

  await page.click('#nav .nav-item:has-text("甲庫")');
  assert.ok(increasing(await xs(page, '.ver-line', '，暫時查不到最新版本')), 'version line');
  await page.click('button:has-text("移除")');
  assert.ok(increasing(await xs(page, '#sheet p', '」要怎麼處理？')), 'remove dialog');
  // The value itself is shown as it is, override and all.
  assert.ok((await page.locator('#sheet p').first().textContent()).includes(rlo));
  await close();
});

// A path, an address or an error text may be one run without a space. It wraps; it never
// pushes the page wider than the window or a button out of reach.
test('one unbroken run of text in any field keeps every view inside the window', async () => {
  const run = (c) => c.repeat(400);
  const fake = new FakeApp(uiState({
    version: run('9'),
    statusBig: run('長'),
    statusSub: run('x'),
    accounts: [account({
      name: run('名'), host: run('h'), cloudVerStale: true, cloudVerMine: run('1'), cloudVerLatest: run('2'),
      folders: [{ path: '/' + run('p'), accIdx: 0 }, { path: '/q', accIdx: 0, retiring: true, retireError: run('E') }],
    })],
    steps: [{ title: run('步'), meta: run('m'), state: 'now' }],
    quota: { achievement: run('A'), guarantee: run('G'), exit_options: run('X') },
    skipped: { title: run('T'), note: run('n'), files: [run('f')], more: 1, other: run('o') },
    progress: { total: 1, done: 0, pending: 1, cantSync: 1, groups: [{ category: run('c'), count: 1 }] },
    logFolder: '/' + run('l'),
    engineTrouble: true,
  }))
    .on('ListApps', () => ({ accIdx: 0, apps: [{ id: 'x', name: run('應'), icon: run('📋'), hasUi: false, version: run('1') }], error: '' }))
    .on('GetApp', () => ({ id: 'x', name: run('應'), icon: run('📋'), version: run('1'), hasUi: false, uiHtml: '', workflows: [{ name: run('w'), description: run('d') }], needsLogin: false, email: '', error: '' }))
    .on('RunAppAction', () => run('r'))
    .on('CheckUpdate', () => ({ current: '', latest: run('3'), available: true, notes: run('n'), staged: false }));
  const { page, close } = await openPage({ fake });
  const fits = async (where) => {
    const out = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const view = document.querySelector('#view');
      const buttons = [...document.querySelectorAll('button')].filter((b) => b.offsetParent !== null);
      return {
        view: view.scrollWidth <= view.clientWidth,
        page: document.documentElement.scrollWidth <= width,
        // Out of the window, or a label of our own squeezed (a label with a huge value may end in "…").
        outside: buttons.filter((b) => b.getBoundingClientRect().right > width + 0.5
          || (b.textContent.length < 40 && b.getBoundingClientRect().width < b.scrollWidth - 0.5)).map((b) => b.textContent.slice(0, 20)),
      };
    });
    assert.deepEqual(out, { view: true, page: true, outside: [] }, where);
  };
  await page.locator('.app-cell').first().waitFor();
  await fits('apps');
  await page.click('.app-cell >> nth=0');
  await page.locator('.workflow button').click();
  await page.locator('.wf-out', { hasText: '完成：' }).waitFor();
  await fits('app');
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#reasons summary');
  await fits('home');
  await page.click('#nav .nav-item >> nth=3');
  await fits('knowledge base');
  await page.click('#nav .nav-item:has-text("版本與更新")');
  await page.click('button:has-text("檢查更新")');
  await page.locator('.notes').waitFor();
  await fits('update');
  await close();
});
