// The knowledge-base view, adding and removing folders, and connecting an account.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, uiState, account, closeBrowser, deferred, settle, holdKey, text, lines } from './harness.mjs';

after(closeBrowser);

const folders = [
  { path: '/Users/me/Documents/專案/很長很長的資料夾名稱/一層又一層/再一層/還有一層/最後一層/其實還沒完/再來一層/真的是最後一層/好啦這才是最後一層/收工', accIdx: 0 },
  { path: '/Users/me/old', accIdx: 0, retiring: true, retireRemaining: 4 },
  { path: '/Users/me/older', accIdx: 0, retiring: true },
  { path: '/Users/me/broken', accIdx: 0, retiring: true, retireRemaining: 2, retireError: '雲端回了 500' },
];

async function openLib(state) {
  const opened = await openPage({ state });
  await opened.page.click('#nav .nav-item:has-text("我的知識庫")');
  return opened;
}

test('knowledge-base view: head, folders with their tags, long paths cut with the whole path as tooltip', async () => {
  const { page, close } = await openLib(uiState({ accounts: [account({ folders })] }));
  assert.equal(await text(page, '.view-head h2'), '我的知識庫');
  assert.equal(await text(page, '.view-head .dim'), 'api.kb.example');
  assert.equal(await text(page, '.ver-line'), '已是最新版（1.4.0）');
  const rows = page.locator('.folder');
  assert.deepEqual(await rows.locator('.tag').allInnerTexts(), ['自動同步中', '正在從雲端收回…還有 4 份', '正在從雲端收回…', '收回時出錯，會自動再試']);
  assert.deepEqual(await rows.locator('button').allInnerTexts(), ['移除'], 'only the watched folder can be removed');
  assert.equal(await text(page, '.folder-err'), '雲端回了 500');
  const first = rows.first().locator('.folder-path');
  assert.equal(await first.getAttribute('title'), folders[0].path);
  const cut = await first.evaluate((el) => el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis');
  assert.equal(cut, true);
  await close();
});

test('knowledge-base view without folders, and an index without account', async () => {
  const { page, close } = await openLib(uiState({ accounts: [account()] }));
  assert.deepEqual(await lines(page.locator('.empty')), ['這個知識庫還沒有資料夾', '按右上的「加入資料夾」，選一個要自動整理的資料夾。']);
  await close();

  // The second account goes away while its view is shown.
  const two = await openPage({ state: uiState({ accounts: [account(), account({ name: '第二個' })] }) });
  await two.page.click('#nav .nav-item:has-text("第二個")');
  two.fake.state = uiState({ accounts: [account()] });
  await two.tick();
  assert.equal(await text(two.page, '#view'), '找不到這個知識庫');
  await two.close();
});

test('the portal button swaps the executor prefix for the portal prefix, and only as the first label', async () => {
  const cases = [
    ['api.kb.example', 'https://portal.kb.example/portal/'],
    ['kb.example', 'https://kb.example/portal/'],
    ['myapi.kb.example', 'https://myapi.kb.example/portal/'],
    ['api.api.example:8443', 'https://portal.api.example:8443/portal/'],
  ];
  for (const [host, url] of cases) {
    const { page, fake, close } = await openLib(uiState({ accounts: [account({ host })] }));
    await page.click('button:has-text("開啟知識庫網頁")');
    await settle(page);
    assert.deepEqual(fake.callsOf('OpenURL'), [[url]], host);
    await close();
  }
});

test('adding a folder: pick, add, fresh state and rebuild; a cancelled pick does nothing; a refused pick or add shows its text', async () => {
  const { page, fake, close } = await openLib(uiState({ accounts: [account()] }));
  fake.on('PickFolder', () => '/Users/me/new');
  fake.on('AddFolder', () => {
    fake.state = uiState({ accounts: [account({ folders: [{ path: '/Users/me/new', accIdx: 0 }] })] });
    return null;
  });
  const polls = fake.callsOf('GetState').length;
  await page.click('button:has-text("加入資料夾")');
  await page.locator('.folder-path', { hasText: '/Users/me/new' }).waitFor();
  assert.deepEqual(fake.callsOf('AddFolder'), [[0, '/Users/me/new']]);
  assert.equal(fake.callsOf('GetState').length, polls + 1);
  assert.equal(await text(page, '#nav .nav-item.current .nav-count'), '1');

  fake.on('PickFolder', () => '');
  await page.click('button:has-text("加入資料夾")');
  await settle(page);
  assert.equal(fake.callsOf('AddFolder').length, 1);
  assert.equal(await page.locator('#lib-err').isVisible(), false);

  // A folder the picker itself made for a mistyped path is refused by the pick; nothing is added.
  fake.on('PickFolder', () => { throw '找不到這個資料夾，請確認路徑有沒有打錯：/Users/me/Docs-typo'; });
  await page.click('button:has-text("加入資料夾")');
  await page.locator('#lib-err', { hasText: '找不到這個資料夾，請確認路徑有沒有打錯：/Users/me/Docs-typo' }).waitFor();
  assert.equal(fake.callsOf('AddFolder').length, 1);

  fake.on('PickFolder', () => '/Users/me/old');
  fake.on('AddFolder', () => { throw '這個資料夾正在從雲端收回資料，等它收完再加回來（可在畫面上看到進度）'; });
  await page.click('button:has-text("加入資料夾")');
  await page.locator('#lib-err', { hasText: '這個資料夾正在從雲端收回資料' }).waitFor();
  await close();
});

// A folder that is no readable folder is refused by the app with its reason; the reason stays
// in the view while polls rebuild it, and goes when the user tries again or moves on.
test('adding a folder: a refusal stays through the polls until the next try or another view', async () => {
  const retiring = { path: '/Users/me/old', accIdx: 0, retiring: true, retireRemaining: 1 };
  const { page, fake, tick, close } = await openLib(uiState({ accounts: [account({ folders: [retiring] })] }));
  const refusal = '找不到這個資料夾，請確認路徑有沒有打錯：/Users/me/nope';
  fake.on('PickFolder', () => '/Users/me/nope');
  fake.on('AddFolder', () => { throw refusal; });
  await page.click('button:has-text("加入資料夾")');
  await page.locator('#lib-err', { hasText: refusal }).waitFor();

  // A retirement ends meanwhile: the poll rebuilds the view without that folder.
  fake.state = uiState({ accounts: [account()] });
  await tick();
  await page.locator('.folder').waitFor({ state: 'detached' });
  assert.equal(await text(page, '#lib-err'), refusal);
  assert.equal(await page.locator('#lib-err').isVisible(), true);

  fake.on('PickFolder', () => '');
  await page.click('button:has-text("加入資料夾")');
  await settle(page);
  assert.equal(await page.locator('#lib-err').isVisible(), false, 'a new try starts without the old reason');

  fake.on('PickFolder', () => '/Users/me/nope');
  await page.click('button:has-text("加入資料夾")');
  await page.locator('#lib-err', { hasText: refusal }).waitFor();
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#nav .nav-item:has-text("我的知識庫")');
  await settle(page);
  assert.equal(await page.locator('#lib-err').isVisible(), false, 'gone once the user moved on');
  await close();
});

test('adding a folder: a double click or a click while choosing asks once; a late refusal stays with its own knowledge base', async () => {
  const { page, fake, tick, close } = await openLib(uiState({ accounts: [account(), account({ name: '第二個' })] }));
  const pick = deferred();
  fake.on('PickFolder', () => pick.promise);
  fake.on('AddFolder', () => { throw '這個資料夾已經在看守了'; });
  await page.dblclick('button:has-text("加入資料夾")');
  await page.click('button:has-text("加入資料夾")');
  await tick();
  assert.equal(fake.callsOf('PickFolder').length, 1);

  await page.click('#nav .nav-item:has-text("第二個")');
  pick.resolve('/Users/me/new');
  await settle(page);
  assert.deepEqual(fake.callsOf('AddFolder'), [[0, '/Users/me/new']]);
  assert.equal(await page.locator('#lib-err').isVisible(), false, 'no refusal in the other knowledge base');

  // Once the first choice is over, the next one may start.
  fake.on('PickFolder', () => '/Users/me/other');
  await page.click('button:has-text("加入資料夾")');
  await page.locator('#lib-err', { hasText: '這個資料夾已經在看守了' }).waitFor();
  assert.deepEqual(fake.callsOf('AddFolder')[1], [1, '/Users/me/other']);
  await close();
});

test('a late answer closes only the dialog that asked, never one opened since', async () => {
  const { page, fake, close } = await openLib(uiState({ accounts: [account({ folders: [{ path: '/Users/me/a', accIdx: 0 }] })] }));
  const removed = deferred();
  fake.on('RemoveFolder', () => removed.promise);
  await page.click('button:has-text("移除")');
  await page.dblclick('#rm-ok');
  await page.keyboard.press('Escape');
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('button:has-text("新增知識庫帳號")');
  await page.fill('input[name="url"]', 'https://api.new.example');
  removed.resolve(null);
  await settle(page);
  assert.equal(await page.locator('#sheet h2').innerText(), '連上你的知識庫');
  assert.equal(await page.inputValue('input[name="url"]'), 'https://api.new.example');
  assert.equal(fake.callsOf('RemoveFolder').length, 1);

  const connected = deferred();
  fake.on('Connect', () => connected.promise);
  await page.dblclick('#cn-ok');
  await page.keyboard.press('Escape');
  await page.click('#nav .nav-item:has-text("我的知識庫")');
  await page.click('button:has-text("移除")');
  connected.resolve(null);
  await settle(page);
  assert.equal(await page.locator('#sheet h2').innerText(), '移除這個資料夾？');
  assert.equal(fake.callsOf('Connect').length, 1);
  await close();
});

// Only a repeat of the very same call waits for the one under way; another folder or another
// address is sent at once.
test('while a removal or a connection is under way, another one is sent and only the same one waits', async () => {
  const two = [{ path: '/Users/me/a', accIdx: 0 }, { path: '/Users/me/b', accIdx: 0 }];
  const { page, fake, close } = await openLib(uiState({ accounts: [account({ folders: two })] }));
  const removedA = deferred();
  fake.on('RemoveFolder', (acc, path) => (path === '/Users/me/a' ? removedA.promise : null));
  const removeDialog = async (path, unwatch) => {
    await page.click(`.folder:has-text("${path}") button:has-text("移除")`);
    if (unwatch) await page.check('input[value="unwatch"]');
    await page.click('#rm-ok');
  };
  await removeDialog('/Users/me/a', false);
  await page.keyboard.press('Escape');
  await removeDialog('/Users/me/b', true);
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(fake.callsOf('RemoveFolder'), [[0, '/Users/me/a', true, false], [0, '/Users/me/b', false, false]]);

  // The same removal again: held down, nothing sent, and it ends as the first one ends.
  await removeDialog('/Users/me/a', false);
  await settle(page);
  assert.equal(await page.isDisabled('#rm-ok'), true);
  assert.equal(fake.callsOf('RemoveFolder').length, 2);
  removedA.resolve(null);
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  assert.equal(fake.callsOf('RemoveFolder').length, 2);

  const connected = deferred();
  fake.on('Connect', (url) => (url === 'https://api.one.example' ? connected.promise : null));
  const connectDialog = async (url) => {
    await page.click('#nav .nav-item:has-text("首頁")');
    await page.click('button:has-text("新增知識庫帳號")');
    await page.fill('input[name="url"]', url);
    await page.fill('input[name="email"]', 'me@kb.example');
    await page.fill('input[name="password"]', 'pw');
    await page.click('#cn-ok');
  };
  await connectDialog('https://api.one.example');
  await page.keyboard.press('Escape');
  await connectDialog('https://api.two.example');
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(fake.callsOf('Connect'), [
    ['https://api.one.example', 'me@kb.example', 'pw'],
    ['https://api.two.example', 'me@kb.example', 'pw'],
  ]);
  connected.resolve(null);
  await settle(page);
  await close();
});

test('remove dialog: texts, defaults retire and no cleanup, and the other choice', async () => {
  const { page, fake, close } = await openLib(uiState({ accounts: [account({ folders: [{ path: '/Users/me/a', accIdx: 0 }] })] }));
  await page.click('button:has-text("移除")');
  assert.equal(await text(page, '#sheet h2'), '移除這個資料夾？');
  assert.equal(await text(page, '#sheet > p:first-of-type'), '「/Users/me/a」要怎麼處理？你自己的檔案不會被動到——下面兩個選擇差在雲端，最後那個勾選框差在你的硬碟。');
  assert.deepEqual(await page.locator('#sheet .option').allInnerTexts(), [
    '連同雲端的知識一起收回\n這個資料夾整理出來的知識會從知識庫刪除，之後搜尋找不到、AI 也不會再拿它回答。刪掉就要不回來。',
    '只停止同步，雲端的知識保留\n以後這個資料夾有變動不會再上傳，但之前整理好的知識留在知識庫裡，搜尋和 AI 照樣找得到。',
    '順便把 Dovrel RAG 放在這個資料夾裡的檔案清掉\n我們會在每一層資料夾放一個隱藏的整理稿目錄（.wiki／.dovrel-rag）， 散在各層、你自己很難刪乾淨。勾起來會先列出確切要刪哪些給你看過再動手；認不出是我們建的一律留著。',
  ]);
  await page.click('#rm-ok');
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(fake.callsOf('RemoveFolder'), [[0, '/Users/me/a', true, false]]);
  assert.deepEqual(fake.callsOf('PlanFolderCleanup'), []);

  await page.click('button:has-text("移除")');
  await page.check('input[value="unwatch"]');
  await page.check('input[name="rm-cleanup"]');
  await page.click('#rm-ok');
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(fake.callsOf('RemoveFolder')[1], [0, '/Users/me/a', false, true]);

  // A refusal keeps the dialog open with its text; 取消 closes without a call.
  fake.on('RemoveFolder', () => { throw '資料夾已經移除，但有 1 個項目刪不掉（第一個：.wiki——busy）'; });
  await page.click('button:has-text("移除")');
  await page.click('#rm-ok');
  await page.locator('#rm-err', { hasText: '有 1 個項目刪不掉' }).waitFor();
  assert.equal(await page.locator('#rm-ok').isEnabled(), true);
  await page.click('#rm-cancel');
  assert.equal(await page.locator('#overlay').isVisible(), false);
  assert.equal(fake.callsOf('RemoveFolder').length, 3);
  await close();
});

test('remove dialog: the cleanup plan list, an empty plan, a failed plan, and clearing the box', async () => {
  const { page, fake, close } = await openLib(uiState({ accounts: [account({ folders: [{ path: '/Users/me/a', accIdx: 0 }] })] }));
  const plan = deferred();
  fake.on('PlanFolderCleanup', () => plan.promise);
  await page.click('button:has-text("移除")');
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan', { hasText: '正在看這個資料夾裡有哪些是我們建的…' }).waitFor();
  assert.deepEqual(fake.callsOf('PlanFolderCleanup'), [[0, '/Users/me/a']]);
  plan.resolve({
    root: '/Users/me/a',
    remove: [
      { rel: '.dovrel-rag', is_dir: true, kind: 'workspace', evidence: 'e', files: 3, bytes: 10 },
      { rel: 'notes/dovrel-card.md', is_dir: false, kind: 'marked-card', evidence: 'e', files: 1, bytes: 5 },
    ],
    keep: [{ rel: 'sub', reason: '這個資料夾也還在同步清單裡，它底下的東西留給它自己管' }],
    files: 4,
    bytes: 15,
  });
  await page.locator('#rm-plan .plan-list').first().waitFor();
  assert.deepEqual(await lines(page.locator('#rm-plan')), [
    '會刪掉這 2 項（共 4 個檔）：',
    '.dovrel-rag／（3 個檔）',
    'notes/dovrel-card.md（1 個檔）',
    '這 1 項我不會動：',
    'sub — 這個資料夾也還在同步清單裡，它底下的東西留給它自己管',
  ]);

  await page.uncheck('input[name="rm-cleanup"]');
  assert.equal(await page.locator('#rm-plan').isVisible(), false);

  fake.on('PlanFolderCleanup', () => ({ root: '/Users/me/a', remove: null, keep: null, files: 0, bytes: 0 }));
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan', { hasText: '這個資料夾裡沒有找到任何 Dovrel RAG 建立的檔案，不需要清理。' }).waitFor();

  await page.uncheck('input[name="rm-cleanup"]');
  fake.on('PlanFolderCleanup', () => { throw '找不到這個知識庫帳號'; });
  await page.check('input[name="rm-cleanup"]');
  await page.locator('#rm-plan', { hasText: '看不到清單（找不到這個知識庫帳號）——沒把握就先別勾這一項。' }).waitFor();

  // A plan that answers after the box was cleared does not show.
  await page.uncheck('input[name="rm-cleanup"]');
  const late = deferred();
  fake.on('PlanFolderCleanup', () => late.promise);
  await page.check('input[name="rm-cleanup"]');
  await page.uncheck('input[name="rm-cleanup"]');
  late.resolve({ root: '/', remove: null, keep: null, files: 0, bytes: 0 });
  await settle(page);
  assert.equal(await page.locator('#rm-plan').isVisible(), false);
  await close();
});

test('connect: trimmed address and e-mail, password as typed; an error stays in the dialog; success closes and rebuilds', async () => {
  const { page, fake, close } = await openPage({ state: uiState({ accounts: null }) });
  await page.click('button:has-text("開始設定")');
  await page.click('button:has-text("連上知識庫")');
  assert.deepEqual(await page.locator('#sheet .field > span').allInnerTexts(), ['知識庫網址', '帳號（Email）', '密碼']);
  assert.equal(await page.getAttribute('input[name="password"]', 'type'), 'password');
  assert.equal(await page.locator('#cn-err').isVisible(), false);
  await page.fill('input[name="url"]', '  https://portal.kb.example  ');
  await page.fill('input[name="email"]', ' me@kb.example ');
  await page.fill('input[name="password"]', ' secret ');

  fake.on('Connect', () => { throw '帳號或密碼不對'; });
  await page.click('#cn-ok');
  await page.locator('#cn-err', { hasText: '帳號或密碼不對' }).waitFor();
  assert.equal(await page.locator('#sheet').isVisible(), true);
  assert.equal(await page.inputValue('input[name="password"]'), ' secret ');
  assert.deepEqual(fake.callsOf('Connect'), [['https://portal.kb.example', 'me@kb.example', ' secret ']]);

  fake.on('Connect', () => {
    fake.state = uiState({ accounts: [account()] });
    return null;
  });
  await page.click('#cn-ok');
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  await page.locator('#nav .nav-label', { hasText: '我的知識庫' }).waitFor();
  assert.equal(await text(page, '#view .card h3 >> nth=0'), '現在的狀態');
  await close();
});

// Enter in the password field sends, as 連線 does; Enter that ends an input method's composition
// does not, nor do the repeats of an Enter held down.
test('connect: Enter in the password field connects', async () => {
  const { page, fake, close } = await openPage({ state: uiState({ accounts: [account()] }) });
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('button:has-text("新增知識庫帳號")');
  await page.fill('input[name="url"]', 'https://api.kb.example');
  await page.fill('input[name="email"]', 'me@kb.example');
  await page.fill('input[name="password"]', 'secret');
  await page.evaluate(() => document.querySelector('input[name="password"]')
    .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })));
  await settle(page);
  assert.deepEqual(fake.callsOf('Connect'), [], 'Enter while composing');

  fake.on('Connect', () => { throw '帳號或密碼不對'; });
  await page.press('input[name="password"]', 'Enter');
  await page.locator('#cn-err', { hasText: '帳號或密碼不對' }).waitFor();
  // Enter held down: the keyboard repeats the key, but only the press itself sends, however
  // quickly each refusal comes back.
  await holdKey(page, 'Enter');
  assert.equal(fake.callsOf('Connect').length, 2, 'Enter held down');
  fake.on('Connect', () => null);
  await page.press('input[name="password"]', 'Enter');
  await page.locator('#overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(fake.callsOf('Connect'), Array(3).fill(['https://api.kb.example', 'me@kb.example', 'secret']));
  await close();
});
