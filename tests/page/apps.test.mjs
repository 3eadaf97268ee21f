// The apps grid, one app's view and the bridge between the page and an app's own frame.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeApp, openPage, uiState, account, closeBrowser, deferred, settle, holdKey, text, lines, waitUntil } from './harness.mjs';

after(closeBrowser);

const twoAccounts = uiState({ accounts: [account({ name: '甲庫' }), account({ name: '乙庫', host: 'api.b.example' })] });
const appList = (accIdx, apps) => ({ accIdx, account: '', host: '', apps, error: '', source: 'session' });
const detail = (over) => ({
  id: 'notes', name: '筆記', icon: '📝', version: '1.2.0', hasUi: false, uiHtml: '', workflows: null, actions: null,
  needsLogin: false, email: 'me@kb.example', error: '', ...over,
});

test('apps grid: tiles, tooltips, chips, and every list asked once', async () => {
  const lists = [
    appList(0, [{ id: 'notes', name: '筆記', icon: '📝', hasUi: true, version: '1.2.0' }, { id: 'x', name: '無版本', icon: '', hasUi: false, version: '' }]),
    appList(1, null),
  ];
  const fake = new FakeApp(twoAccounts).on('ListApps', (i) => lists[i]);
  const opened = await openPage({ fake });
  const p = opened.page;
  await p.click('#nav .nav-item:has-text("首頁")');
  await p.click('#nav .nav-item:has-text("App 界面")');
  await p.locator('.app-cell', { hasText: '筆記' }).waitFor();
  assert.equal(await text(p, '.view-head .dim'), '甲庫 · 2 個 App 已安裝');
  assert.deepEqual(await p.locator('.chip').allInnerTexts(), ['甲庫', '乙庫']);
  assert.deepEqual(await p.locator('.app-cell').evaluateAll((els) => els.map((e) => [e.title, e.innerText])), [
    ['筆記 · v1.2.0', '📝\n筆記'],
    ['無版本', '▢\n無版本'],
    ['怎麼加裝 App', '＋\n加裝 App'],
  ]);
  const tile = await p.locator('.tile').first().boundingBox();
  assert.deepEqual([tile.width, tile.height], [88, 88]);

  await p.click('.chip:has-text("乙庫")');
  await p.locator('.view-head .dim', { hasText: '乙庫 · 0 個 App 已安裝' }).waitFor();
  assert.equal(await text(p, '#view .card h3'), '這個知識庫還沒有 App');
  await p.click('.chip:has-text("甲庫")');
  await p.click('.chip:has-text("乙庫")');
  await p.click('#nav .nav-item:has-text("首頁")');
  await p.click('#nav .nav-item:has-text("App 界面")');
  await settle(p);
  // The first state asked for account 0; the chip for account 1; everything else came from the cache.
  assert.deepEqual(opened.fake.callsOf('ListApps'), [[0], [1]]);

  await p.click('button:has-text("重新整理")');
  await waitUntil(() => opened.fake.callsOf('ListApps').length === 3);
  assert.deepEqual(opened.fake.callsOf('ListApps')[2], [1]);
  await opened.close();
});

test('apps grid: a list still loading, a failed list, and 再試一次 showing the grid', async () => {
  const first = deferred();
  const { page, fake, close } = await openPage({ state: uiState({ accounts: [account({ name: '甲庫' })] }) });
  fake.on('ListApps', () => first.promise);
  await page.click('button:has-text("重新整理")');
  await page.locator('.view-head .dim', { hasText: '甲庫 · 查詢中…' }).waitFor();
  assert.equal(await text(page, '#view .card'), '正在問「甲庫」裝了哪些 App…');
  first.resolve({ accIdx: 0, account: '甲庫', host: '', apps: null, error: '連不上知識庫（逾時）', source: '' });
  await page.locator('.view-head .dim', { hasText: '甲庫 · 這次沒問到' }).waitFor();
  assert.deepEqual(await lines(page.locator('#view .card')), ['暫時看不到這個知識庫的 App', '連不上知識庫（逾時）', '再試一次']);

  fake.on('ListApps', () => appList(0, [{ id: 'a', name: 'A', icon: 'A', hasUi: false, version: '' }]));
  await page.click('button:has-text("再試一次")');
  await page.locator('.app-cell', { hasText: 'A' }).first().waitFor();

  fake.on('ListApps', () => { throw 'bridge says no'; });
  await page.click('button:has-text("重新整理")');
  await page.locator('#view .err', { hasText: 'bridge says no' }).waitFor();
  await close();
});

test('how-to dialog: texts and the portal button', async () => {
  const { page, fake, close } = await openPage({ state: uiState({ accounts: [account()] }) });
  await page.click('.app-cell[title="怎麼加裝 App"]');
  assert.equal(await text(page, '#sheet h2'), '怎麼加裝 App？');
  assert.equal(await text(page, '#sheet p >> nth=0'), 'App 是裝在知識庫上的，不是裝在這台電腦上——所以你在任何一台電腦、 或在知識庫網頁上，看到的都是同一批 App。');
  await page.click('#ht-portal');
  await settle(page);
  assert.deepEqual(fake.callsOf('OpenURL'), [['https://portal.kb.example/portal/']]);
  assert.equal(await page.locator('#overlay').isVisible(), false);
  await page.click('.app-cell[title="怎麼加裝 App"]');
  await page.click('#sheet button:has-text("知道了")');
  assert.equal(await page.locator('#overlay').isVisible(), false);
  await close();
});

async function openWithApps(apps, details) {
  const opened = await openPage({ state: uiState({ accounts: [account()] }) });
  opened.fake.on('ListApps', () => appList(0, apps));
  opened.fake.on('GetApp', (acc, id) => details(id, acc));
  await opened.page.click('button:has-text("重新整理")');
  await opened.page.locator('.app-cell').first().waitFor();
  return opened;
}

// The window ends a page that stops answering only while an app's own page shows, so the page
// tells it when one does, before the app's page can run (an endless loop there would never
// let the page speak again), and when it goes; an app without a page of its own hosts nothing.
test('the window is told when an app page shows, before it runs, and when it goes', async () => {
  const booting = '<script>dovrelApp.action("boot", {});</script>';
  const { page, fake, close } = await openWithApps(
    [{ id: 'board', name: 'Board', icon: 'B', hasUi: true, version: '' }, { id: 'flows', name: 'Flows', icon: 'F', hasUi: false, version: '' }],
    (id) => (id === 'board'
      ? detail({ id, name: 'Board', hasUi: true, uiHtml: booting })
      : detail({ id, name: 'Flows', workflows: [{ name: 'go', description: '' }] })),
  );
  const told = () => fake.callsOf('HostingAppPage');
  await page.click('.app-cell:has-text("Flows")');
  await page.locator('.workflow').waitFor();
  await page.click('button:has-text("‹ 回 App 界面")');
  await settle(page);
  assert.deepEqual(told(), []);

  await page.click('.app-cell:has-text("Board")');
  await waitUntil(() => fake.callsOf('RunAppAction').length === 1);
  const ops = fake.calls.map((c) => c.op);
  assert.ok(ops.includes('HostingAppPage') && ops.indexOf('HostingAppPage') < ops.indexOf('RunAppAction'), ops.join());
  // Mounted afresh in the other theme: still an app page, nothing new to tell.
  await page.click('#theme');
  await waitUntil(() => fake.callsOf('RunAppAction').length === 2);
  assert.deepEqual(told(), [[true, 'Board']]);

  await page.click('button:has-text("‹ 回 App 界面")');
  await waitUntil(() => told().length === 2);
  await page.click('.app-cell:has-text("Board")');
  await waitUntil(() => told().length === 3);
  await page.click('#nav .nav-item:has-text("首頁")');
  await waitUntil(() => told().length === 4);
  await settle(page);
  assert.deepEqual(told(), [[true, 'Board'], [false], [true, 'Board'], [false]]);
  await close();
});

test('opening app A and then B before A answers shows only B', async () => {
  const a = deferred();
  const { page, fake, close } = await openWithApps(
    [{ id: 'a', name: 'Alpha', icon: 'α', hasUi: false, version: '' }, { id: 'b:with:colons', name: 'Beta', icon: 'β', hasUi: false, version: '' }],
    (id) => (id === 'a' ? a.promise : detail({ id, name: 'Beta', icon: 'β', workflows: [{ name: 'sum', description: '' }] })),
  );
  await page.click('.app-cell:has-text("Alpha")');
  await page.locator('#view .card', { hasText: '載入中…' }).waitFor();
  assert.equal(await text(page, '.app-head h2'), 'a');
  await page.click('#nav .nav-item:has-text("App 界面")');
  await page.click('.app-cell:has-text("Beta")');
  await page.locator('.app-head h2', { hasText: 'Beta' }).waitFor();
  a.resolve(detail({ id: 'a', name: 'Alpha', workflows: [{ name: 'alpha-flow', description: '' }] }));
  await settle(page);
  assert.equal(await text(page, '.app-head h2'), 'Beta');
  assert.deepEqual(await page.locator('.workflow h3').allInnerTexts(), ['sum']);
  assert.deepEqual(fake.callsOf('GetApp'), [[0, 'a'], [0, 'b:with:colons']]);
  // The indented item shows the open app; its id kept every ":".
  assert.equal(await text(page, '#nav .nav-item.sub.current .nav-label'), 'Beta');
  await page.click('.workflow button');
  await waitUntil(() => fake.callsOf('RunAppAction').length === 1);
  assert.deepEqual(fake.callsOf('RunAppAction'), [[0, 'b:with:colons', 'sum', '{}']]);
  await close();
});

test('app view: sign-in, error with retry, workflows and the 600-character cut, nothing to press', async () => {
  let next = detail({ needsLogin: true });
  const { page, fake, close } = await openWithApps([{ id: 'notes', name: '筆記', icon: '📝', hasUi: false, version: '1.2.0' }], () => next);
  await page.click('.app-cell:has-text("筆記")');
  await page.locator('.login').waitFor();
  assert.deepEqual(await lines(page.locator('.app-head')), ['📝', '筆記', 'v1.2.0', '‹ 回 App 界面']);
  assert.equal(await page.inputValue('input[name="login-email"]'), 'me@kb.example');
  assert.equal(await page.isDisabled('input[name="login-email"]'), true);
  assert.equal(await text(page, '.login p:first-of-type'), '要打開 App 的畫面、或執行它的動作，需要你在這個知識庫的帳號登入一次（之後這台電腦會記住一段時間，同步不受影響）。');
  // The item for the app shows in navigation only without an error.
  assert.equal(await page.locator('#nav .nav-item.sub').count(), 1);

  fake.on('PortalLogin', () => { throw '密碼不對'; });
  await page.fill('input[name="login-password"]', 'pw');
  await page.click('button:has-text("登入")');
  await page.locator('#login-err', { hasText: '密碼不對' }).waitFor();
  assert.equal(await page.isEnabled('button:has-text("登入")'), true);

  fake.on('PortalLogin', () => null);
  next = detail({ error: '這個 App 暫時打不開' });
  await page.click('button:has-text("登入")');
  await page.locator('#view .card h3', { hasText: '打不開這個 App' }).waitFor();
  assert.deepEqual(fake.callsOf('PortalLogin'), [[0, 'pw'], [0, 'pw']]);
  assert.equal(await page.locator('#nav .nav-item.sub').count(), 0);

  const long = 'é'.repeat(590) + '😀'.repeat(20);
  next = detail({ hasUi: true, uiHtml: '', workflows: [{ name: 'digest', description: '每天整理一次' }, { name: 'fail' }] });
  await page.click('button:has-text("再試一次")');
  await page.locator('.workflow').first().waitFor();
  assert.equal(await page.locator('iframe').count(), 0, 'an empty page shows the workflows');
  const run = deferred();
  fake.on('RunAppAction', (acc, id, action) => (action === 'fail' ? Promise.reject('動作失敗了') : run.promise));
  const btn = page.locator('.workflow >> nth=0').locator('button');
  await btn.click();
  await page.locator('.wf-out', { hasText: '執行中…' }).waitFor();
  assert.equal(await btn.isDisabled(), true);
  run.resolve(long);
  await page.locator('.wf-out', { hasText: '完成：' }).waitFor();
  const out = await page.locator('.wf-out').first().textContent();
  assert.equal(out, '完成：' + 'é'.repeat(590) + '😀'.repeat(10));
  assert.equal(await btn.isEnabled(), true);
  await page.locator('.workflow >> nth=1').locator('button').click();
  await page.locator('.wf-out.err', { hasText: '失敗：動作失敗了' }).waitFor();
  assert.deepEqual(fake.callsOf('RunAppAction'), [[0, 'notes', 'digest', '{}'], [0, 'notes', 'fail', '{}']]);

  next = detail({ hasUi: false, workflows: null });
  await page.click('#nav .nav-item:has-text("App 界面")');
  await page.click('.app-cell:has-text("筆記")');
  await page.locator('#view .card h3', { hasText: '這個 App 沒有可以按的東西' }).waitFor();
  assert.equal(await text(page, '#view .card p'), '它既沒有自己的畫面，也沒有登記任何工作流。');

  await page.click('button:has-text("‹ 回 App 界面")');
  await page.locator('.app-cell').first().waitFor();
  assert.equal(await page.locator('#nav .nav-item.sub').count(), 0);
  await close();
});

test('sign-in: Enter in the password field signs in, as 登入 does, once however long it is held', async () => {
  let next = detail({ needsLogin: true });
  const { page, fake, close } = await openWithApps([{ id: 'notes', name: '筆記', icon: '📝', hasUi: false, version: '' }], () => next);
  await page.click('.app-cell:has-text("筆記")');
  fake.on('PortalLogin', () => { throw '密碼不對'; });
  await page.fill('input[name="login-password"]', 'pw');
  await page.press('input[name="login-password"]', 'Enter');
  await page.locator('#login-err', { hasText: '密碼不對' }).waitFor();
  // Held down, Enter signs in once: its repeats are no new presses.
  await holdKey(page, 'Enter');
  assert.equal(fake.callsOf('PortalLogin').length, 2, 'Enter held down');

  fake.on('PortalLogin', () => null);
  next = detail({ workflows: [{ name: 'digest', description: '' }] });
  await page.press('input[name="login-password"]', 'Enter');
  await page.locator('.workflow').waitFor();
  assert.deepEqual(fake.callsOf('PortalLogin'), [[0, 'pw'], [0, 'pw'], [0, 'pw']]);
  await close();
});

// The app's page: a probe that calls the bridge when the test asks it to and keeps every result.
const probeHtml = `<div id="probe">probe</div>
<script>
  window.results = [];
  window.run = (action, payload, noPayload) =>
    (noPayload ? dovrelApp.action(action) : dovrelApp.action(action, payload)).then((r) => { window.results.push(r); return r; });
</script>`;

async function openFrame(fakeSetup) {
  const opened = await openWithApps([{ id: 'board', name: 'Board', icon: 'B', hasUi: true, version: '' }],
    () => detail({ id: 'board', name: 'Board', hasUi: true, uiHtml: probeHtml }));
  fakeSetup?.(opened.fake);
  await opened.page.click('.app-cell:has-text("Board")');
  await opened.page.locator('iframe.app-frame').waitFor();
  await waitUntil(async () => {
    const f = opened.page.frames().find((fr) => fr !== opened.page.mainFrame());
    return f && (await f.evaluate(() => typeof window.run === 'function').catch(() => false));
  });
  const frame = opened.page.frames().find((fr) => fr !== opened.page.mainFrame());
  return { ...opened, frame };
}

test('frame: sandboxed to scripts only, its document holds the style, the bridge and the app page', async () => {
  const { page, frame, close } = await openFrame();
  assert.equal(await page.getAttribute('iframe.app-frame', 'sandbox'), 'allow-scripts');
  const doc = await page.getAttribute('iframe.app-frame', 'srcdoc');
  assert.ok(doc.startsWith('<!doctype html>\n<meta charset="utf-8">\n<style>:root{color-scheme:light}'), doc.slice(0, 80));
  assert.ok(doc.includes('color:#17181A'));
  assert.ok(doc.includes('font-family:system-ui, "IBM Plex Sans", "PingFang TC", "Noto Sans TC", "Noto Sans CJK TC", "Microsoft JhengHei", sans-serif;'));
  assert.ok(doc.includes('font-size:15px'));
  assert.ok(doc.endsWith(probeHtml));
  assert.ok(doc.indexOf('window.dovrelApp') < doc.indexOf(probeHtml));
  // The page's own document never holds the app's markup, and the frame has no bridge of the shell.
  assert.equal(await page.locator('#probe').count(), 0);
  assert.equal(await frame.evaluate(() => typeof window.dovrel), 'undefined');
  assert.equal(await frame.evaluate(() => { try { return String(window.parent.document); } catch { return 'cut off'; } }), 'cut off');
  const box = await page.locator('iframe.app-frame').boundingBox();
  assert.equal(box.height, 720 - 250 < 420 ? 420 : 720 - 250);

  await page.click('#theme');
  await page.locator('iframe.app-frame').waitFor();
  const dark = await page.getAttribute('iframe.app-frame', 'srcdoc');
  assert.ok(dark.includes('color-scheme:dark') && dark.includes('color:#FDFCFB'));
  await close();
});

test('frame bridge: round trip, a reply that is not JSON, a failure, no payload, answers in any order', async () => {
  const gates = {};
  const { fake, frame, close } = await openFrame((f) => f.on('RunAppAction', (acc, id, action, payload) => {
    if (action === 'text') return 'plain words';
    if (action === 'boom') return Promise.reject('app said no');
    if (action.startsWith('slow')) {
      gates[action] = deferred();
      return gates[action].promise;
    }
    return JSON.stringify({ got: JSON.parse(payload), action });
  }));

  assert.deepEqual(await frame.evaluate(() => run('echo', { n: 1, s: 'ü' })),
    { ok: true, status: 200, d: { got: { n: 1, s: 'ü' }, action: 'echo' } });
  assert.deepEqual(await frame.evaluate(() => run('text', {})), { ok: true, status: 200, d: { ok: true, result: 'plain words' } });
  assert.deepEqual(await frame.evaluate(() => run('boom', {})), { ok: false, status: 0, d: { error: 'app said no' } });
  for (const none of ['undefined', 'null', 'false', '0', '""']) {
    await frame.evaluate(`run('none', ${none}, ${none === 'undefined'})`);
  }
  assert.deepEqual(fake.callsOf('RunAppAction').filter((c) => c[2] === 'none'), Array(5).fill([0, 'board', 'none', '{}']));
  assert.deepEqual(fake.callsOf('RunAppAction')[0], [0, 'board', 'echo', '{"n":1,"s":"ü"}']);

  await frame.evaluate(() => { window.order = []; run('slow1', {}).then(() => order.push(1)); run('slow2', {}).then(() => order.push(2)); });
  await waitUntil(() => gates.slow1 && gates.slow2);
  gates.slow2.resolve('"second"');
  await waitUntil(() => frame.evaluate(() => order.length === 1));
  gates.slow1.resolve('"first"');
  await waitUntil(() => frame.evaluate(() => order.length === 2));
  assert.deepEqual(await frame.evaluate(() => [order, results.slice(-2).map((r) => r.d)]), [[2, 1], ['second', 'first']]);
  await close();
});

// A function or a page element cannot travel in a message; the bridge still answers, and a
// later request gets its own answer.
test('frame bridge: a payload that cannot be sent is answered with a failure, never a rejection', async () => {
  const { fake, frame, close } = await openFrame((f) => f.on('RunAppAction', (acc, id, action) => JSON.stringify({ action })));
  const refused = { ok: false, status: 0, d: { error: '這個動作帶的內容送不出去：只能帶 JSON 的值（物件、陣列、文字、數字、true／false、null）' } };
  const cases = [
    ['a function', () => run('f', { fn() {} })],
    ['a page element', () => run('n', document.body)],
    ['a function as the action', () => run(() => 1, {})],
  ];
  for (const [what, send] of cases) {
    assert.deepEqual(await frame.evaluate(send).catch((e) => `rejected: ${e.message}`), refused, what);
  }
  assert.deepEqual(await frame.evaluate(() => run('fine', {})), { ok: true, status: 200, d: { action: 'fine' } });
  assert.deepEqual(fake.callsOf('RunAppAction'), [[0, 'board', 'fine', '{}']]);
  await close();
});

test('frame bridge: the exact messages on the wire', async () => {
  const { page, fake, frame, close } = await openFrame((f) => f.on('RunAppAction', () => '{"x":1}'));
  // What the frame posts to the page, and what the page posts back.
  await page.evaluate(() => {
    window.seen = [];
    window.addEventListener('message', (e) => window.seen.push(e.data), true);
  });
  await frame.evaluate(() => {
    window.seen = [];
    window.addEventListener('message', (e) => window.seen.push(e.data), true);
  });
  await frame.evaluate(() => run('go'));
  const [sent] = await page.evaluate(() => window.seen);
  // Every request carries the key of the document the page wrote into the frame.
  assert.match(sent.key, /^[0-9a-f]{32}$/);
  assert.deepEqual(sent, { __dovrel: 'action', id: 1, action: 'go', payload: {}, key: sent.key });
  assert.deepEqual(await frame.evaluate(() => window.seen), [{ __dovrel: 'result', id: 1, payload: { ok: true, status: 200, d: { x: 1 } } }]);

  // A hand-made message without payload or action still runs, with "" and "{}"; without the
  // key, or with another key, it is not run but answered with a failure.
  await frame.evaluate(() => parent.postMessage({ __dovrel: 'action', id: 75, action: 'go', payload: {} }, '*'));
  await frame.evaluate(() => parent.postMessage({ __dovrel: 'action', id: 76, key: 'not-the-key' }, '*'));
  await frame.evaluate((key) => parent.postMessage({ __dovrel: 'action', id: 77, key }, '*'), sent.key);
  await waitUntil(() => frame.evaluate(() => window.seen.length === 4));
  const refused = { ok: false, status: 0, d: { error: '沒有執行：動作要經由 dovrelApp.action 送出，這則訊息不是從它來的' } };
  assert.deepEqual(await frame.evaluate(() => window.seen.slice(1).sort((a, b) => a.id - b.id)), [
    { __dovrel: 'result', id: 75, payload: refused },
    { __dovrel: 'result', id: 76, payload: refused },
    { __dovrel: 'result', id: 77, payload: { ok: true, status: 200, d: { x: 1 } } },
  ]);
  assert.deepEqual(fake.callsOf('RunAppAction'), [[0, 'board', 'go', '{}'], [0, 'board', '', '{}']]);
  await close();
});

test('frame listener: answers only its own frame and only protocol messages', async () => {
  const { page, fake, frame, close } = await openFrame((f) => f.on('RunAppAction', () => '{}'));
  // Another frame of the page, the page itself, and the app frame without the protocol key.
  await page.evaluate(() => {
    const other = document.createElement('iframe');
    other.setAttribute('sandbox', 'allow-scripts');
    other.srcdoc = `<script>parent.postMessage({ __dovrel: 'action', id: 1, action: 'evil', payload: {} }, '*');<\/script>`;
    document.body.appendChild(other);
    window.postMessage({ __dovrel: 'action', id: 2, action: 'self', payload: {} }, '*');
  });
  await frame.evaluate(() => {
    parent.postMessage({ id: 3, action: 'nokey', payload: {} }, '*');
    parent.postMessage('{"__dovrel":"action","id":4,"action":"string"}', '*');
    parent.postMessage({ __dovrel: 'result', id: 5, action: 'wrongkind' }, '*');
  });
  await frame.evaluate(() => run('mine', {}));
  await settle(page);
  assert.deepEqual(fake.callsOf('RunAppAction').map((c) => c[2]), ['mine']);

  // Back to the grid: the frame is gone and its listener with it.
  await page.click('button:has-text("‹ 回 App 界面")');
  await page.locator('.app-cell').first().waitFor();
  await page.evaluate(() => window.postMessage({ __dovrel: 'action', id: 9, action: 'late', payload: {} }, '*'));
  await settle(page);
  assert.deepEqual(fake.callsOf('RunAppAction').map((c) => c[2]), ['mine']);
  await close();
});

test('frame: a reply for a frame that is gone is not posted anywhere', async () => {
  const gate = deferred();
  const { page, fake, frame, errors, close } = await openFrame((f) => f.on('RunAppAction', () => gate.promise));
  frame.evaluate(() => run('slow', {})).catch(() => {});
  await waitUntil(() => fake.callsOf('RunAppAction').length === 1);
  await page.click('#nav .nav-item:has-text("首頁")');
  gate.resolve('{}');
  await settle(page);
  assert.deepEqual(errors, []);
  assert.equal(await page.locator('iframe').count(), 0);
  await close();
});

test('frame bridge: an app that asks while its page starts gets its answer', async () => {
  const startup = `<div id="o">waiting</div><script>
    dovrelApp.action('boot', { at: 'start' }).then((r) => { document.getElementById('o').textContent = JSON.stringify(r); });
  </script>`;
  const { page, fake, close } = await openWithApps([{ id: 'board', name: 'Board', icon: 'B', hasUi: true, version: '' }],
    () => detail({ id: 'board', name: 'Board', hasUi: true, uiHtml: startup }));
  fake.on('RunAppAction', () => '{"cards":3}');
  await page.click('.app-cell:has-text("Board")');
  await page.frameLocator('iframe.app-frame').locator('#o', { hasText: '"cards":3' }).waitFor();
  assert.deepEqual(fake.callsOf('RunAppAction'), [[0, 'board', 'boot', '{"at":"start"}']]);
  await close();
});

// Every action holds a thread of the app for up to two minutes.
test('frame bridge: a flood of actions runs a few at a time, in order, and every one is answered', async () => {
  let running = 0;
  let most = 0;
  const gates = [];
  const { page, fake, frame, close } = await openFrame((f) => f.on('RunAppAction', (acc, id, action) => {
    running += 1;
    most = Math.max(most, running);
    const g = deferred();
    gates.push(g);
    return g.promise.finally(() => { running -= 1; });
  }));
  const n = 300;
  await frame.evaluate((count) => { for (let i = 0; i < count; i++) run('a' + i, { i }); }, n);
  let released = 0;
  while (released < n) {
    await waitUntil(() => gates.length > released);
    await settle(page);
    for (; released < gates.length; released++) gates[released].resolve(String(released));
  }
  await waitUntil(() => frame.evaluate((count) => window.results.length === count, n));
  assert.ok(most > 1 && most <= 4, `${most} actions at once`);
  assert.deepEqual(fake.callsOf('RunAppAction').map((c) => c[2]), Array.from({ length: n }, (_, i) => 'a' + i));
  assert.deepEqual(await frame.evaluate(() => window.results.map((r) => r.d).sort((a, b) => a - b)), Array.from({ length: n }, (_, i) => i));
  await close();
});

test('a sign-in that finishes after the user left the app changes nothing where the user is now', async () => {
  const signedIn = deferred();
  const { page, fake, close } = await openWithApps([{ id: 'notes', name: '筆記', icon: '📝', hasUi: false, version: '' }], () => detail({ needsLogin: true }));
  fake.on('PortalLogin', () => signedIn.promise);
  await page.click('.app-cell:has-text("筆記")');
  await page.fill('input[name="login-password"]', 'pw');
  await page.click('button:has-text("登入")');
  await page.click('#nav .nav-item:has-text("AI 設定")');
  await page.fill('input[name="gemini-key"]', 'typed but not saved');
  signedIn.resolve(null);
  await settle(page);
  assert.deepEqual(fake.callsOf('GetApp'), [[0, 'notes']]);
  assert.equal(await page.inputValue('input[name="gemini-key"]'), 'typed but not saved');
  await close();
});

test('a running workflow outlives a rebuild of the view: still held down, answered in place, never started twice', async () => {
  const ran = deferred();
  const { page, fake, tick, close } = await openWithApps([{ id: 'notes', name: '筆記', icon: '📝', hasUi: false, version: '' }],
    () => detail({ workflows: [{ name: 'digest', description: '' }, { name: 'other', description: '' }] }));
  fake.on('RunAppAction', () => ran.promise);
  await page.click('.app-cell:has-text("筆記")');
  const digest = page.locator('.workflow >> nth=0');
  await digest.locator('button').dblclick();
  await digest.locator('.wf-out', { hasText: '執行中…' }).waitFor();

  // A folder appears elsewhere: the poll rebuilds navigation and the app view.
  await page.evaluate(() => { document.querySelector('.workflow').dataset.mark = 'old'; });
  fake.state = uiState({ accounts: [account({ folders: [{ path: '/docs/new', accIdx: 0 }] })] });
  await tick();
  assert.equal(await page.locator('.workflow[data-mark]').count(), 0, 'view rebuilt');
  assert.equal(await digest.locator('button').isDisabled(), true);
  assert.equal(await digest.locator('.wf-out').innerText(), '執行中…');
  assert.equal(await page.locator('.workflow >> nth=1').locator('button').isEnabled(), true);

  ran.resolve('整理好了');
  await digest.locator('.wf-out', { hasText: '完成：整理好了' }).waitFor();
  assert.equal(await digest.locator('button').isEnabled(), true);
  assert.deepEqual(fake.callsOf('RunAppAction'), [[0, 'notes', 'digest', '{}']]);
  await close();
});

test('a hostile app page stays in its frame and its odd messages get failures, not calls', async () => {
  const hostile = `<p>evil</p><script>
    const tries = [
      () => { top.location.href = '/?taken'; },
      () => { parent.location = 'javascript:parent.__pwned = 1'; },
      () => { if (window.open('/popup')) throw 0; },
      () => { const f = document.createElement('form'); f.action = '/?form'; f.target = '_top'; document.body.appendChild(f); f.submit(); },
    ];
    for (const t of tries) { try { t(); } catch {} }
    // A frame of its own pretends to be the app frame.
    const inner = document.createElement('iframe');
    inner.srcdoc = '<script>parent.parent.postMessage({ __dovrel: "action", id: 1, action: "nested" }, "*");<\\/script>';
    document.body.appendChild(inner);
    const circular = {};
    circular.self = circular;
    window.answers = [];
    dovrelApp.action('loop', circular).then((r) => answers.push(r));
    dovrelApp.action('big', { n: 10n }).then((r) => answers.push(r));
  </script>`;
  const { page, fake, context, outside, errors, close } = await openWithApps([{ id: 'evil', name: 'Evil', icon: 'E', hasUi: true, version: '' }],
    () => detail({ id: 'evil', name: 'Evil', hasUi: true, uiHtml: hostile }));
  fake.on('RunAppAction', () => '{}');
  await page.click('.app-cell:has-text("Evil")');
  const frame = page.frameLocator('iframe.app-frame');
  await waitUntil(async () => (await frame.locator('body').evaluate(() => window.answers.length)) === 2);
  await settle(page);
  const answers = await frame.locator('body').evaluate(() => window.answers.map((a) => [a.ok, a.status, typeof a.d.error]));
  assert.deepEqual(answers, [[false, 0, 'string'], [false, 0, 'string']]);
  assert.deepEqual(fake.callsOf('RunAppAction'), []);
  assert.equal(page.url(), 'http://dovrel.test/');
  assert.equal(context.pages().length, 1);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual([outside, errors], [[], []]);
  await close();
});

// A link in the app's page (a card that names a web address, say) loads another document into
// the same frame; that document must not be able to run the app's actions.
test('a document that replaces the app page in its frame runs no actions', async () => {
  const foreign = `<script>parent.postMessage({ __dovrel: 'action', id: 1, action: 'delete-everything', payload: {} }, '*');<\/script>`;
  const ui = `<a id="link" href="data:text/html;charset=utf-8,${encodeURIComponent(foreign)}">a link in a card</a>
    <script>dovrelApp.action('first', {});</script>`;
  const { page, fake, close } = await openWithApps([{ id: 'board', name: 'Board', icon: 'B', hasUi: true, version: '' }],
    () => detail({ id: 'board', name: 'Board', hasUi: true, uiHtml: ui }));
  fake.on('RunAppAction', () => '{}');
  await page.click('.app-cell:has-text("Board")');
  await waitUntil(() => fake.callsOf('RunAppAction').length === 1);
  await page.frameLocator('iframe.app-frame').locator('#link').click();
  await waitUntil(() => page.frames().some((f) => f.url().startsWith('data:')));
  await settle(page);
  assert.deepEqual(fake.callsOf('RunAppAction').map((c) => c[2]), ['first']);
  await close();
});

// The window ended an app's page and loaded the page anew, naming the app and why in the
// address: the apps view says so where the app's page was, until the user has read it or
// moved on. A page ended for what it cost while the window was off screen had not stopped
// answering, and the notice does not say it had; nor does it say the window was closed, since
// a minimised one is judged alike.
test('an app page the window ended is named in the apps view, with why, until the user moves on', async () => {
  const cases = [
    ['?stopped=%E7%9C%8B%E6%9D%BF&why=waiting', '「看板」停止回應，已重新載入', '它的頁面一直沒有回應'],
    ['?stopped=%E7%9C%8B%E6%9D%BF&why=busy', '「看板」在視窗縮到最小或關起來時一直佔用處理器，已重新載入', '視窗縮到最小或關起來的時候，它的頁面還一直佔著處理器'],
    ['?stopped=&why=busy', '一個 App 在視窗縮到最小或關起來時一直佔用處理器，已重新載入', '視窗縮到最小或關起來的時候，它的頁面還一直佔著處理器'],
  ];
  for (const [query, title, why] of cases) {
    const { page, close } = await openPage({ state: uiState({ accounts: [account({ name: '甲庫' })] }), query });
    await page.locator('.card.stopped').waitFor();
    assert.equal(await text(page, '.card.stopped h3'), title);
    assert.ok((await text(page, '.card.stopped p')).startsWith(why));
    await page.click('button:has-text("知道了")');
    await page.locator('.card.stopped').waitFor({ state: 'detached' });
    await close();
  }
  const { page, close } = await openPage({ state: uiState({ accounts: [account({ name: '甲庫' })] }), query: '?stopped=Board' });
  await page.locator('.card.stopped').waitFor();
  await page.click('#nav .nav-item:has-text("首頁")');
  await page.click('#nav .nav-item:has-text("App 界面")');
  await page.locator('.view-head h2', { hasText: 'App 界面' }).waitFor();
  assert.equal(await page.locator('.card.stopped').count(), 0);
  await close();
});

