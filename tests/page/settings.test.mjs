// The AI view and the update view.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, uiState, account, closeBrowser, deferred, settle, waitUntil, text, lines } from './harness.mjs';

after(closeBrowser);

async function openView(label, state = uiState()) {
  const opened = await openPage({ state });
  await opened.page.click(`#nav .nav-item:has-text("${label}")`);
  return opened;
}

test('AI view: the choice follows the engine, the stored key is never shown, SetAI gets the trimmed key', async () => {
  const { page, fake, close } = await openView('AI 設定', uiState({ engine: 'workers-ai', geminiKey: '' }));
  assert.equal(await page.isChecked('input[value="workers-ai"]'), true);
  assert.equal(await text(page, '.ai .field > span'), 'Gemini 金鑰');
  assert.equal(await page.getAttribute('input[name="gemini-key"]', 'placeholder'), '貼上你的 Gemini API Key');

  fake.on('SetAI', () => { throw '選了 Gemini 就要貼上金鑰；不想申請的話請改選「雲端 AI」'; });
  await page.check('input[value="gemma"]');
  await page.fill('input[name="gemini-key"]', '   ');
  await page.click('button:has-text("儲存")');
  await page.locator('#ai-err', { hasText: '選了 Gemini 就要貼上金鑰' }).waitFor();
  assert.deepEqual(fake.callsOf('SetAI'), [[true, '']]);

  fake.on('SetAI', () => {
    fake.state = uiState({ engine: 'gemma', geminiKey: '••••••••' });
    return null;
  });
  await page.fill('input[name="gemini-key"]', '  AIza-key  ');
  await page.click('button:has-text("儲存")');
  await page.locator('.ai .field .dim', { hasText: '（目前已設定，清空並儲存即可刪除）' }).waitFor();
  assert.deepEqual(fake.callsOf('SetAI')[1], [true, 'AIza-key']);
  assert.equal(await page.isChecked('input[value="gemma"]'), true);
  assert.equal(await page.inputValue('input[name="gemini-key"]'), '', 'the key is never put back');
  assert.equal(await page.locator('#ai-err').isVisible(), false);
  await close();
});

test('AI view: a save still under way is never sent again from the view a poll rebuilt', async () => {
  const saved = deferred();
  const { page, fake, tick, close } = await openView('AI 設定', uiState({ accounts: [account()] }));
  fake.on('SetAI', () => saved.promise);
  await page.click('button:has-text("儲存")');
  await page.evaluate(() => { document.querySelector('[data-act="save-ai"]').dataset.mark = 'old'; });
  // A folder appears elsewhere: the poll rebuilds navigation and this view with a fresh button.
  fake.state = uiState({ accounts: [account({ folders: [{ path: '/docs/new', accIdx: 0 }] })] });
  await tick();
  assert.equal(await page.locator('[data-act="save-ai"][data-mark]').count(), 0, 'view rebuilt');
  await page.click('button:has-text("儲存")', { force: true });
  await settle(page);
  assert.equal(await page.locator('[data-act="save-ai"]').isDisabled(), true);
  assert.equal(fake.callsOf('SetAI').length, 1);

  saved.resolve(null);
  await page.locator('[data-act="save-ai"]:enabled').waitFor();
  assert.equal(fake.callsOf('SetAI').length, 1);
  await page.click('button:has-text("儲存")');
  await waitUntil(() => fake.callsOf('SetAI').length === 2);
  await close();
});

test('update view: before a check, while checking, up to date, and a failed check', async () => {
  const { page, fake, close } = await openView('版本與更新');
  const figs = () => page.locator('.figs .fig').allInnerTexts();
  assert.deepEqual(await figs(), ['0.18.36\n目前版本', '按「檢查更新」查詢\n最新版本']);
  assert.equal(await page.locator('#view .card').first().locator('p').count(), 0);

  const check = deferred();
  fake.on('CheckUpdate', () => check.promise);
  await page.click('button:has-text("檢查更新")');
  await page.locator('.fig b', { hasText: '查詢中…' }).waitFor();
  check.resolve({ current: '0.18.36', latest: '0.18.36', available: false, staged: false });
  await page.locator('.ok', { hasText: '你已經是最新版本。' }).waitFor();
  assert.deepEqual(await figs(), ['0.18.36\n目前版本', '0.18.36\n最新版本']);

  fake.on('CheckUpdate', () => ({ current: '0.18.36', latest: '', available: false, staged: false, err: '查不到新版本（連線逾時）' }));
  await page.click('button:has-text("檢查更新")');
  await page.locator('#view .err', { hasText: '查不到新版本（連線逾時）' }).waitFor();
  // Over, not still checking.
  assert.deepEqual(await figs(), ['0.18.36\n目前版本', '按「檢查更新」查詢\n最新版本']);

  fake.on('CheckUpdate', () => { throw 'bridge gone'; });
  await page.click('button:has-text("檢查更新")');
  await page.locator('#view .err', { hasText: 'bridge gone' }).waitFor();
  assert.deepEqual(await figs(), ['0.18.36\n目前版本', '按「檢查更新」查詢\n最新版本']);
  await close();
});

test('update view: available, downloading, a failed download, staged, and available with staged offers only the restart', async () => {
  const { page, fake, close } = await openView('版本與更新');
  fake.on('CheckUpdate', () => ({ current: '0.18.36', latest: '0.19.0', available: true, notes: '更快的掃描', staged: false }));
  await page.click('button:has-text("檢查更新")');
  await page.locator('button', { hasText: '下載並安裝 0.19.0' }).waitFor();
  assert.equal(await text(page, '.notes'), '更快的掃描');

  const dl = deferred();
  fake.on('DownloadUpdate', () => dl.promise);
  await page.click('button:has-text("下載並安裝 0.19.0")');
  await page.locator('.notes', { hasText: '下載中…請稍候' }).waitFor();
  assert.equal(await page.locator('button:has-text("下載並安裝 0.19.0")').isDisabled(), true);
  dl.resolve({ current: '0.18.36', latest: '0.19.0', available: true, notes: '更快的掃描', staged: false, err: '下載失敗：校驗碼不符' });
  await page.locator('#view .err', { hasText: '下載失敗：校驗碼不符' }).waitFor();
  assert.equal(await page.locator('button:has-text("下載並安裝 0.19.0")').isEnabled(), true);

  fake.on('DownloadUpdate', () => ({ current: '0.18.36', latest: '0.19.0', available: true, notes: '更快的掃描', staged: true }));
  await page.click('button:has-text("下載並安裝 0.19.0")');
  await page.locator('button', { hasText: '重新啟動以完成更新' }).waitFor();
  assert.deepEqual(await lines(page.locator('#view .card').first()), [
    '版本與更新', '0.18.36', '目前版本', '0.19.0', '最新版本', '新版 0.19.0 已下載完成，重新啟動就會套用。', '重新啟動以完成更新',
  ]);
  assert.equal(await page.locator('button:has-text("下載並安裝")').count(), 0);

  fake.on('ApplyUpdate', () => { throw '解壓縮失敗'; });
  await page.click('button:has-text("重新啟動以完成更新")');
  await page.locator('#view .err', { hasText: '解壓縮失敗' }).waitFor();
  assert.deepEqual(fake.callsOf('ApplyUpdate'), [[]]);
  await close();
});

// An apply that failed for a reason of the moment keeps its package (the app says so in its
// text): the view offers the apply again at once, without a new check. One whose package was
// dropped offers the download again; without an answer about the package, no apply is offered.
test('update view: after a failed apply, the apply again while the package is kept, else the download', async () => {
  const staged = { current: '0.18.36', latest: '0.19.0', available: true, notes: '更快的掃描', staged: true };
  const kept = '解壓失敗：磁碟空間不夠——更新檔留著，清出一些空間後再試一次';
  const dropped = '更新檔內容不符（找不到 Dovrel.app）——這份更新檔本身不能用，已丟棄；要等更新伺服器放出修正過的版本，現在再試也一樣';
  const cases = [
    { what: 'kept', err: kept, answer: () => true, button: '重新啟動以完成更新', notes: [] },
    { what: 'dropped', err: dropped, answer: () => false, button: '下載並安裝 0.19.0', notes: ['更快的掃描'] },
    { what: 'not known', err: kept, answer: () => { throw 'bridge gone'; }, button: '下載並安裝 0.19.0', notes: ['更快的掃描'] },
  ];
  for (const c of cases) {
    const { page, fake, close } = await openView('版本與更新');
    fake.on('CheckUpdate', () => staged);
    await page.click('button:has-text("檢查更新")');
    const apply = page.locator('button', { hasText: '重新啟動以完成更新' });
    await apply.waitFor();
    fake.on('ApplyUpdate', () => { throw c.err; });
    fake.on('UpdateStaged', c.answer);
    const asked = fake.callsOf('UpdateStaged').length;
    await apply.click();
    await page.locator('#view .err', { hasText: c.err }).waitFor();
    assert.deepEqual(await lines(page.locator('#view .card').first()), [
      '版本與更新', '0.18.36', '目前版本', '0.19.0', '最新版本', ...c.notes, c.err, c.button,
    ], c.what);
    assert.equal(await page.locator(`button:has-text("${c.button}")`).isEnabled(), true, c.what);
    assert.equal(fake.callsOf('CheckUpdate').length, 1, `${c.what}: no new check was needed`);
    assert.equal(fake.callsOf('UpdateStaged').length, asked + 1, c.what);
    if (c.what === 'kept') {
      // The retry is the apply itself; this time it goes through and the app restarts.
      fake.on('ApplyUpdate', () => null);
      await page.click('button:has-text("重新啟動以完成更新")');
      await page.locator('button:has-text("重新啟動以完成更新")[disabled]').waitFor();
      await settle(page);
      assert.equal(fake.callsOf('ApplyUpdate').length, 2);
    }
    await close();
  }
});

// A kept package outlives the page that saw its apply fail (a restart, a reload): the view
// offers its apply as soon as it opens, and a check that cannot reach the server takes
// nothing of that away, since the apply needs no network.
test('update view: a package kept from an earlier apply is offered when the view opens and after a failed check', async () => {
  const unreachable = '找不到伺服器的位址（網路可能沒有連上）——確認網路連上了再試一次';
  for (const keptNow of [true, false]) {
    const { page, fake, close } = await openPage({ state: uiState() });
    fake.on('UpdateStaged', () => keptNow);
    await page.click('#nav .nav-item:has-text("版本與更新")');
    const card = page.locator('#view .card').first();
    if (keptNow) {
      await page.locator('button', { hasText: '重新啟動以完成更新' }).waitFor();
      assert.deepEqual(await lines(card), [
        '版本與更新', '0.18.36', '目前版本', '按「檢查更新」查詢', '最新版本', '新版的更新檔已下載完成，重新啟動就會套用。', '重新啟動以完成更新',
      ]);
    } else {
      await settle(page);
      assert.equal(await page.locator('button:has-text("重新啟動以完成更新")').count(), 0);
    }
    assert.equal(fake.callsOf('CheckUpdate').length, 0, 'opening the view checks nothing on the network');

    fake.on('CheckUpdate', () => ({ current: '0.18.36', latest: '', available: false, staged: false, err: unreachable }));
    if (!keptNow) {
      await page.click('button:has-text("檢查更新")');
      await page.locator('#view .err', { hasText: unreachable }).waitFor();
      assert.deepEqual(await lines(card), [
        '版本與更新', '0.18.36', '目前版本', '按「檢查更新」查詢', '最新版本', unreachable, '檢查更新',
      ]);
      fake.on('UpdateStaged', () => true);
      await page.click('button:has-text("檢查更新")');
      await page.locator('button', { hasText: '重新啟動以完成更新' }).waitFor();
      assert.deepEqual(await lines(card), [
        '版本與更新', '0.18.36', '目前版本', '按「檢查更新」查詢', '最新版本', unreachable, '重新啟動以完成更新',
      ]);
    }
    await close();
  }
});

test('update view: help and diagnostics export lines', async () => {
  const { page, fake, close } = await openView('版本與更新');
  await page.click('button:has-text("開啟使用說明")');
  await settle(page);
  assert.deepEqual(fake.callsOf('OpenURL'), [['https://dovrel.app/docs/']]);

  const exp = deferred();
  fake.on('ExportDiagnostics', () => exp.promise);
  await page.click('button:has-text("匯出診斷檔")');
  await page.locator('#diag-line', { hasText: '匯出中…' }).waitFor();
  exp.resolve('/Users/me/Desktop/dovrel-diagnostics-2030.json');
  await page.locator('#diag-line', { hasText: '已存到：/Users/me/Desktop/dovrel-diagnostics-2030.json' }).waitFor();

  fake.on('ExportDiagnostics', () => '');
  await page.click('button:has-text("匯出診斷檔")');
  await page.locator('#diag-line', { hasText: '已取消。' }).waitFor();

  fake.on('ExportDiagnostics', () => { throw '寫不進去'; });
  await page.click('button:has-text("匯出診斷檔")');
  await page.locator('#diag-line.err', { hasText: '匯出失敗：寫不進去' }).waitFor();
  await close();
});
