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
      account({ name: '完好的', email: '\uD800me@kb.example', cloudVerStale: true, cloudVerLatest: '2.0.0', folders: [null, 5, { path: '/docs/ok', accIdx: 3 }] }),
    ],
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
  assert.equal(await page.locator('.card.quota, .card.skipped, .card.files').count(), 0);
  assert.equal(await page.locator('.step').count(), 3);
  // An e-mail holding half a surrogate pair still opens the installation page.
  await page.click('button:has-text("前往安裝頁更新")');
  await settle(page);
  assert.deepEqual(fake.callsOf('OpenURL'), [['https://dovrel.app/install?email=%EF%BF%BDme%40kb.example']]);

  await page.click('#nav .nav-item:has-text("完好的")');
  assert.equal(await page.locator('.folder').count(), 3);
  await page.click('.folder:has-text("/docs/ok") button');
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan .plan-list').first().waitFor();
  assert.deepEqual(await page.locator('#rm-plan li').allInnerTexts(), ['（0 個檔）', '.wiki／（2 個檔）', '—']);
  assert.deepEqual(errors, []);
  await close();
});
