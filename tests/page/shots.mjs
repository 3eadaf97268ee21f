// Screenshots of every view in both themes, for a person to look at (not golden images):
//   node shots.mjs [out-dir]      (default /tmp/page-shots)
import { mkdir } from 'node:fs/promises';
import { FakeApp, openPage, uiState, account, closeBrowser, settle } from './harness.mjs';

const out = process.argv[2] || '/tmp/page-shots';
await mkdir(out, { recursive: true });

const state = uiState({
  statusBig: '同步中… 正在讀檔並整理成知識卡',
  statusSub: '請稍候，完成後會顯示整理了幾份',
  syncing: true,
  engineTrouble: true,
  accounts: [
    account({
      name: '團隊知識庫', host: 'api.team.example', email: 'me@team.example', cloudVerStale: true, cloudVerMine: '1.4.0', cloudVerLatest: '1.6.2',
      folders: [
        { path: '/Users/me/Documents/專案資料/二〇二五年度/客戶訪談紀錄與會議筆記/第三季', accIdx: 0 },
        { path: '/Users/me/Notes', accIdx: 0 },
        { path: '/Users/me/舊資料', accIdx: 0, retiring: true, retireRemaining: 12 },
        { path: '/Users/me/壞掉的', accIdx: 0, retiring: true, retireError: '雲端回了 502，稍後再試' },
      ],
    }),
    account({ name: '個人筆記', host: 'api.me.example', cloudVerKnown: false, cloudVerMine: '' }),
  ],
  steps: [
    { title: '看守資料夾', meta: '有變動就自動開始', state: 'done' },
    { title: '發現變化', state: 'done' },
    { title: '用 AI 整理成知識卡', meta: '進行中', state: 'now' },
    { title: '上傳到你的知識庫', state: '' },
  ],
  quota: { achievement: '今天已經整理了 120 份文件', guarantee: '台北時間明天 08:00 會自動恢復', exit_options: '到「AI 設定」改用 Gemini', resume_at: '' },
  progress: { total: 320, done: 290, pending: 24, cantSync: 6, groups: [{ category: '檔案太大', count: 4 }, { category: '讀不出文字', count: 2 }] },
  skipped: { title: '有 7 個檔案現在還讀不了', note: '這些格式我們還沒支援，所以沒有進你的知識庫。', files: ['報價單.numbers（Numbers）', '簡報.key（Keynote）'], more: 5, other: '另外有 3 個不是文件的檔案（圖片、影片、壓縮檔之類）也沒有處理。' },
});

const plan = {
  root: '/Users/me/Notes',
  remove: [
    { rel: '.dovrel-rag', is_dir: true, kind: 'workspace', evidence: '', files: 37, bytes: 1 },
    { rel: '.wiki', is_dir: true, kind: 'wiki-dir', evidence: '', files: 52, bytes: 1 },
    { rel: 'meetings/.wiki', is_dir: true, kind: 'wiki-dir', evidence: '', files: 8, bytes: 1 },
  ],
  keep: [{ rel: 'archive/.wiki', reason: '這個 .wiki 目錄裡既沒有我們寫的 .gitignore、也沒有我們的 manifest.json，認不出是不是我們建的，所以不動它' }],
  files: 97,
  bytes: 3,
};

const boardHtml = `<h2 style="margin:0 0 8px">看板</h2><p>這是 App 自己的畫面，按下按鈕會透過 dovrelApp 執行動作。</p>
<button id="b">統計今天的卡片</button> <span id="r"></span>
<script>document.getElementById('b').onclick = () => dovrelApp.action('count', { day: 'today' }).then((r) => { document.getElementById('r').textContent = JSON.stringify(r); });</script>`;

const apps = [
  { id: 'board', name: '看板', icon: '📋', hasUi: true, version: '2.0.1' },
  { id: 'digest', name: '每日摘要', icon: '📰', hasUi: false, version: '1.0.0' },
  { id: 'glossary', name: '名詞表', icon: '📖', hasUi: false, version: '' },
];

for (const theme of ['light', 'dark']) {
  const fake = new FakeApp(state)
    .on('ListApps', (i) => ({ accIdx: i, account: '', host: '', apps, error: '', source: 'session' }))
    .on('GetApp', (acc, id) => (id === 'board'
      ? { id, name: '看板', icon: '📋', version: '2.0.1', hasUi: true, uiHtml: boardHtml, workflows: null, actions: ['count'], needsLogin: false, email: '', error: '' }
      : { id, name: '每日摘要', icon: '📰', version: '1.0.0', hasUi: false, uiHtml: '', workflows: [{ name: 'daily-digest', description: '把今天新增的知識卡整理成一份摘要' }, { name: 'weekly', description: '' }], actions: null, needsLogin: false, email: '', error: '' }))
    .on('RunAppAction', (acc, id, action) => (action === 'count' ? '{"cards":42}' : '今天新增 12 張卡片，重點是第三季客戶訪談。'))
    .on('PlanFolderCleanup', () => plan)
    .on('CheckUpdate', () => ({ current: '0.18.36', latest: '0.19.0', available: true, notes: '掃描更快；修正大型 PDF 的轉換問題。', staged: false }));
  const { page, close } = await openPage({ fake, theme });
  const shot = async (name) => {
    await settle(page);
    await page.screenshot({ path: `${out}/${name}-${theme}.png` });
  };
  await page.locator('.app-cell').first().waitFor();
  await shot('apps');
  await page.click('.app-cell:has-text("看板")');
  const frame = page.locator('iframe.app-frame');
  await frame.waitFor();
  await page.frameLocator('iframe.app-frame').locator('#b').click();
  await page.frameLocator('iframe.app-frame').locator('#r', { hasText: 'cards' }).waitFor();
  await shot('app-frame');
  await page.click('#nav .nav-item:has-text("App 界面")');
  await page.click('.app-cell:has-text("每日摘要")');
  await page.locator('.workflow button').first().click();
  await page.locator('.wf-out', { hasText: '完成：' }).waitFor();
  await shot('app-workflows');
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#reasons summary');
  await page.evaluate(() => { document.querySelector('#view').scrollTop = 0; });
  await shot('home');
  await page.setViewportSize({ width: 1100, height: 1500 });
  await shot('home-full');
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.click('#nav .nav-item:has-text("團隊知識庫")');
  await shot('library');
  await page.click('button:has-text("移除")');
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan .plan-list').first().waitFor();
  await shot('remove-dialog');
  await page.keyboard.press('Escape');
  await page.click('#nav .nav-item:has-text("AI 設定")');
  await shot('ai');
  await page.click('#nav .nav-item:has-text("版本與更新")');
  await page.click('button:has-text("檢查更新")');
  await page.locator('.notes').waitFor();
  await shot('update');
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#view > .actions button');
  await shot('connect-dialog');
  await close();

  const empty = await openPage({ state: uiState({ accounts: null, statusBig: '同步引擎沒有在跑', statusSub: '還沒連上知識庫 ⇒ 按「新增知識庫帳號」就會開始', engineTrouble: true }), theme });
  await empty.page.screenshot({ path: `${out}/onboarding-1-${theme}.png` });
  await empty.page.click('button:has-text("開始設定")');
  await empty.page.screenshot({ path: `${out}/onboarding-2-${theme}.png` });
  await empty.close();
}
await closeBrowser();
console.log(`screenshots in ${out}`);
