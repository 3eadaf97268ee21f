// The desktop app's whole interface. Everything it shows comes from the application object
// behind the shell's `dovrel.call(op, args)`; the page itself keeps only the theme, the view
// and what it is displaying.

const installPage = 'https://dovrel.app/install';
const docsPage = 'https://dovrel.app/docs/';
const portalHostPrefix = 'portal.';
const executorHostPrefix = 'api.';
const themeKey = 'dovrel_app_theme';
// The desktop's own interface font first; Debian names its CJK font "Noto Sans CJK TC".
const fontList = 'system-ui, "IBM Plex Sans", "PingFang TC", "Noto Sans TC", "Noto Sans CJK TC", "Microsoft JhengHei", sans-serif';
const defaultInk = '#17181A';
const pollEveryMs = 1000;
// A state request that has not answered by then is given up, so the next poll may ask again.
const stateTimeoutMs = 5000;
const workflowOutputChars = 600;
const frameActionsAtOnce = 4;

// ---------------------------------------------------------------- small helpers

const escMap = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
// Every value that came from outside goes through here, and only into text or a
// double-quoted attribute.
const esc = (v) => String(v ?? '').replace(/[&<>"]/g, (c) => escMap[c]);
// A value set amid our own words on one line is isolated, so that direction marks inside it
// (a right-to-left override in a folder name) cannot turn the rest of the sentence around.
const bidi = (v) => `<bdi>${esc(v)}</bdi>`;
// Only a real true counts: a text "false" where a flag belongs must not raise the flag.
const yes = (v) => v === true;

const call = (op, ...args) => window.dovrel.call(op, args);
const errText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const list = (v) => (Array.isArray(v) ? v : []);
// A record that is not an object (null, a number, a list) reads as one without any keys, so a
// damaged entry shows empty instead of stopping every later rebuild.
const isObj = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const obj = (v) => (isObj(v) ? v : {});
const records = (v) => list(v).map(obj);
const $ = (sel, root = document) => root.querySelector(sel);

function openURL(url) {
  call('OpenURL', url).catch(() => {});
}

// encodeURIComponent throws on a lone surrogate half; such a half stands for U+FFFD instead.
const wellFormed = (v) => String(v ?? '').replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g, (c) => (c.length === 2 ? c : '\uFFFD'));

// The portal lives on the same domain as the account's API worker, under its own first label.
function portalURL(host) {
  const h = String(host ?? '');
  const portalHost = h.startsWith(executorHostPrefix)
    ? portalHostPrefix + h.slice(executorHostPrefix.length)
    : h;
  return 'https://' + portalHost + '/portal/';
}

// Cut by code points so a cut never splits a character in two. A reply may run to megabytes;
// n code points never take more than 2n code units, so only that much is split up.
function cutChars(text, n) {
  const chars = Array.from(text.slice(0, 2 * n));
  return chars.length > n || text.length > 2 * n ? chars.slice(0, n).join('') : text;
}

// ---------------------------------------------------------------- page variables

const loading = { loading: true };

const page = {
  state: null,
  view: 'apps',
  update: null,           // UpdateInfo, a placeholder while a request runs, or null before any check
  step: 1,
  acc: 0,
  apps: new Map(),        // account index -> loading or the last UIAppList
  appsToken: new Map(),   // account index -> number of the newest list request
  detail: null,
  runs: new Map(),        // workflow index -> {busy, text, error} for the open app's details
  pendingKey: null,
  frameListener: null,
  pairs: null,
  stateSeq: 0,
  stateApplied: 0,
  refs: [],               // values the buttons of the current view refer to by index
  viewHTML: '',
  shownView: null,
  homeSeen: null,         // the state the home view last followed, as text
  reasonsOpen: false,
  diag: null,             // {text, error} of the diagnostics export line
  libErr: null,           // {view, text}: why a folder was refused, kept until the user moves on or tries again
};

const accounts = () => records(page.state && page.state.accounts);
// A config.json the app refuses, {text, file}; null while it reads well or is not there yet.
const refusedConfig = () => (isObj(page.state && page.state.configRefused) ? page.state.configRefused : null);

// ---------------------------------------------------------------- theme

function storedTheme() {
  try {
    return window.localStorage.getItem(themeKey) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  try {
    window.localStorage.setItem(themeKey, theme);
  } catch {
    // A page without storage still switches; it just forgets at the next start.
  }
  $('#theme').textContent = theme === 'dark' ? '☀' : '☾';
}

const currentTheme = () => (document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light');

// ---------------------------------------------------------------- state and polling

// Settles like the call, or rejects once ms have passed without an answer.
function giveUpAfter(ms, promise) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out')), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function fetchState() {
  const seq = ++page.stateSeq;
  let st;
  try {
    st = await giveUpAfter(stateTimeoutMs, call('GetState'));
  } catch {
    return false; // the next poll tries again; an answer that comes after the time-out is dropped
  }
  // A slow reply must not overwrite a newer one.
  if (seq < page.stateApplied || !st || typeof st !== 'object') return false;
  page.stateApplied = seq;
  applyState(st);
  return true;
}

// The poll brings the same texts nearly every second; writing them again anyway would make
// the web view lay out and repaint the header each time for nothing.
function setText(el, v) {
  const text = String(v ?? '');
  if (el.textContent !== text) el.textContent = text;
}

function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

function applyState(st) {
  const first = page.state === null;
  if (first && page.view === 'apps' && list(st.accounts).length === 0) page.view = 'home';
  const refused = isObj(st.configRefused) ? String(st.configRefused.text) : null;
  const pairs = JSON.stringify([refused, list(st.accounts).map((a) => [a && a.name, list(a && a.folders).length])]);
  const changed = pairs !== page.pairs;
  page.pairs = pairs;
  page.state = st;
  if (page.acc >= accounts().length) page.acc = 0;

  setText($('#version'), st.version);
  setText($('#status-big'), st.statusBig);
  setHidden($('#sync-dot'), st.syncing !== true);
  setText($('#status-sub'), st.statusSub);

  if (first || changed) {
    renderNav();
    renderView();
  } else if (page.view === 'home') {
    // The home view is made of the state: an answer like the last one the poll brought here
    // needs no rebuild, and nearly every answer of an idle minute is one.
    const seen = JSON.stringify(st);
    if (seen !== page.homeSeen) {
      page.homeSeen = seen;
      renderView({ follow: true });
    }
  }
  followPulse();
  if (first && page.view === 'apps' && accounts().length > 0) loadApps(page.acc);
}

// The dots that pulse while a pass runs (the header's, the current step's) change their look
// twice in each 1.1 s period, turned by this timer. A CSS animation would have the web view
// redraw sixty times a second for as long as such a dot shows, many times what the whole
// window costs otherwise; this way it redraws twice a second, and only while a dot shows on a
// page that is not hidden.
const pulseHalfMs = 550;
let pulseTimer = null;
function followPulse() {
  const main = $('#main');
  const showing = !document.hidden && $('#sync-dot:not([hidden]), .step.now .dot') !== null;
  if (showing && pulseTimer === null) {
    pulseTimer = setInterval(() => main.classList.toggle('pulse-low'), pulseHalfMs);
  } else if (!showing && pulseTimer !== null) {
    clearInterval(pulseTimer);
    pulseTimer = null;
    if (main.classList.contains('pulse-low')) main.classList.remove('pulse-low');
  }
}

// The once-a-second poll waits for the one before it: behind a slow GetState new calls would
// otherwise pile up without end, each holding a thread of the app. It waits no longer than the
// time-out, though: one request that never answers must not freeze the page for good.
let pollRunning = false;
async function poll() {
  if (pollRunning) return;
  pollRunning = true;
  try {
    await fetchState();
  } finally {
    pollRunning = false;
  }
}

// After the page itself changed something: fresh state, then navigation and view anew.
async function refreshAll() {
  await fetchState();
  renderNav();
  renderView();
}

// ---------------------------------------------------------------- navigation

function navItem(icon, label, view, extra = '', cls = '') {
  const cur = view === page.view ? ' current' : '';
  return `<button type="button" class="nav-item${cls}${cur}" data-act="nav" data-ref="${ref(view, 'nav')}"><span class="nav-icon">${esc(icon)}</span><span class="nav-label">${esc(label)}</span>${extra}</button>`;
}

const navRefs = [];
function ref(value, table = 'view') {
  const t = table === 'nav' ? navRefs : page.refs;
  t.push(value);
  return t.length - 1;
}

function renderNav() {
  navRefs.length = 0;
  const accs = accounts();
  let h = '';
  if (accs.length > 0) {
    h += '<div class="nav-sec">App</div>';
    h += navItem('▦', 'App 界面', 'apps');
    if (page.view.startsWith('app:') && page.detail && !page.detail.error) {
      const d = page.detail;
      h += navItem(d.icon || '▢', d.name || d.id, page.view, '', ' sub');
    }
    h += '<div class="nav-sec">小幫手</div>';
  }
  h += navItem('◫', '首頁', 'home');
  if (accs.length > 0) {
    h += '<div class="nav-sec">知識庫</div>';
    accs.forEach((a, i) => {
      const dot = yes(a.cloudVerStale) ? '<span class="warn-dot" title="有新版可更新"></span>' : '';
      h += navItem('▤', a.name, `lib:${i}`, `${dot}<span class="nav-count">${esc(list(a.folders).length)}</span>`);
    });
  }
  h += '<div class="nav-sec">設定</div>';
  h += navItem('✧', 'AI 設定', 'ai');
  h += navItem('↧', '版本與更新', 'update');
  $('#nav').innerHTML = h;
}

function leaveAppView() {
  removeFrameListener();
  page.detail = null;
  page.runs = new Map();
  page.pendingKey = null;
}

function go(view) {
  if (view === page.view) return;
  if (page.view.startsWith('app:')) leaveAppView();
  page.view = view;
  page.libErr = null;
  renderNav();
  renderView();
  if (view === 'apps' && accounts().length > 0) loadApps(page.acc);
  if (view === 'update' && !page.update) offerKeptUpdate();
}

// A package an earlier apply kept waits in the updates folder across restarts and reloads,
// and applying it needs no network: the view offers it as soon as it opens, and still after a
// check that failed.
async function stagedNow() {
  try {
    return yes(await call('UpdateStaged'));
  } catch {
    // Not knowing, the view offers no apply that may find nothing to apply.
    return false;
  }
}

async function offerKeptUpdate() {
  if (!(await stagedNow()) || page.update) return;
  page.update = { staged: true };
  if (page.view === 'update') renderView();
}

// ---------------------------------------------------------------- view dispatch

// opts.follow: the poll brings a new state for the view on screen. The view is then brought
// in line with it node by node, so a pass that changes nothing visible touches nothing, and
// one that changes a step changes that step's row and nothing around it.
function renderView(opts = {}) {
  page.refs = [];
  const v = page.view;
  if (v !== 'apps') stopped = null;
  let html;
  if (v === 'apps') html = appsView();
  else if (v.startsWith('app:')) html = appView();
  else if (v.startsWith('lib:')) html = libView();
  else if (v === 'ai') html = aiView();
  else if (v === 'update') html = updateView();
  else html = homeView();
  const el = $('#view');
  if (opts.follow && page.shownView === v) {
    if (html === page.viewHTML) return;
    page.viewHTML = html;
    const fresh = document.createElement('template');
    fresh.innerHTML = html;
    patchChildren(el, fresh.content);
    wireReasons(el);
    return;
  }
  page.viewHTML = html;
  el.innerHTML = html;
  // Another view starts at its top; the same view rebuilt keeps its place.
  if (page.shownView !== v) el.scrollTo(0, 0);
  page.shownView = v;
  el.dataset.view = v.startsWith('app:') ? 'app' : v.startsWith('lib:') ? 'lib' : v;
  if (v.startsWith('app:')) mountAppFrame();
  tellHosting(Boolean($('iframe.app-frame', el)));
  const login = $('input[name="login-password"]', el);
  if (login) enterPresses(login, $('[data-act="login"]', el));
  wireReasons(el);
  followPulse();
}

// Makes the live children of `live` those of `want` (freshly parsed), touching only what
// differs: a changed text or attribute is set, a node of another kind replaces the old one,
// surplus nodes go. A node that stays keeps its place, its listeners and its running
// animation, and the web view has nothing of it to lay out or paint again.
function patchChildren(live, want) {
  const have = Array.from(live.childNodes);
  const next = Array.from(want.childNodes);
  next.forEach((w, i) => {
    const h = have[i];
    if (!h) {
      live.appendChild(w);
    } else if (h.nodeType !== w.nodeType || h.nodeName !== w.nodeName) {
      live.replaceChild(w, h);
    } else if (w.nodeType === Node.ELEMENT_NODE) {
      for (const a of Array.from(h.attributes)) if (!w.hasAttribute(a.name)) h.removeAttribute(a.name);
      for (const a of Array.from(w.attributes)) if (h.getAttribute(a.name) !== a.value) h.setAttribute(a.name, a.value);
      patchChildren(h, w);
    } else if (h.nodeValue !== w.nodeValue) {
      h.nodeValue = w.nodeValue;
    }
  });
  for (const h of have.slice(next.length)) h.remove();
}

// The folded reasons of the files card, wired once however often the poll patches them.
const wiredReasons = new WeakSet();
function wireReasons(el) {
  const det = $('#reasons', el);
  if (!det || wiredReasons.has(det)) return;
  wiredReasons.add(det);
  // The click itself opens or closes the reasons. Left to the element, the change would be
  // reported by a toggle event that comes later, and a poll rebuilding the view in between
  // would show it closed again.
  $('summary', det).addEventListener('click', (ev) => {
    ev.preventDefault();
    det.open = !det.open;
    page.reasonsOpen = det.open;
  });
  det.addEventListener('toggle', () => { if (det.isConnected) page.reasonsOpen = det.open; });
}

// ---------------------------------------------------------------- home

function versionText(a) {
  if (yes(a.cloudVerKnown) && yes(a.cloudVerStale)) {
    return `<span class="warn">有新版可更新（目前 ${bidi(a.cloudVerMine)} → 最新 ${bidi(a.cloudVerLatest)}）</span> <button type="button" class="btn small" data-act="install" data-ref="${ref(a.email || '')}">前往安裝頁更新</button>`;
  }
  if (yes(a.cloudVerKnown)) return `<span class="ok">已是最新版（${bidi(a.cloudVerMine)}）</span>`;
  if (a.cloudVerMine) return `<span>已知版本 ${bidi(a.cloudVerMine)}，暫時查不到最新版本（稍後會自動再查）</span>`;
  return '<span class="dim">目前連不上這個知識庫，查不到版本</span>';
}

function onboarding() {
  const s1 = page.step === 1;
  const back = s1 ? '' : `<button type="button" class="btn ghost ob-back" data-act="step" data-ref="${ref(1)}">‹ 上一步</button>`;
  const dots = `<div class="ob-dots"><span class="ob-dot ${s1 ? 'current' : 'done'}">${s1 ? '1' : '✓'}</span><span class="ob-line"></span><span class="ob-dot${s1 ? '' : ' current'}">2</span>${back}</div>`;
  if (s1) {
    return `<div class="card onboarding">${dots}
<p class="caption">第 1 步・共 2 步・認識 Dovrel</p>
<h2>歡迎使用 Dovrel</h2>
<p>① 你指定一個資料夾，Dovrel 會在背景幫你看著它。</p>
<p>② 資料夾裡新增或修改的檔案，會被自動整理成一張張「知識卡」。</p>
<p>③ 之後不管在哪台電腦、哪個裝置，打開你的知識庫網站，或讓你的 AI 助理直接問，都找得到。</p>
<div class="actions"><button type="button" class="btn primary" data-act="step" data-ref="${ref(2)}">開始設定</button></div>
</div>`;
  }
  return `<div class="card onboarding">${dots}
<p class="caption">第 2 步・共 2 步・連上你的知識庫</p>
<h2>你已經有知識庫了嗎？</h2>
<p>知識庫是存放你「知識卡」的地方——就像信箱之於信件，之後打開它的網址就能搜尋、AI 也能直接查。</p>
<div class="choices">
<div class="card choice"><h3>已經有了</h3><p>手上有網址、帳號、密碼（邀請你的人會給你）。</p><button type="button" class="btn primary" data-act="connect">連上知識庫</button></div>
<div class="card choice"><h3>還沒有</h3><p>免費申請一個，幾分鐘完成。<br>填完會拿到網址、帳號、密碼——<b>回到這裡</b>，按左邊「連上知識庫」貼上去就完成。</p><button type="button" class="btn" data-act="install" data-ref="${ref('')}">免費申請一個</button></div>
</div>
</div>`;
}

// While config.json is refused the app never rewrites it, so no view offers what would (the
// first-run steps, a connection, a folder, the AI settings): each says why and what to mend.
function refusedCard() {
  const r = refusedConfig();
  return `<div class="card refused" role="alert"><h3>設定檔 config.json 讀不了</h3>
<p class="err">${esc(r.text)}</p>
<p>你連上的知識庫和看守的資料夾都記在這個檔案裡。為了不弄丟它們，Dovrel 不會改寫它，在它修好之前也沒辦法同步。請用文字編輯器打開它，把上面說的地方改好、存成 UTF-8；存檔之後這裡會自己恢復。</p>
<p class="dim path">${esc(r.file)}</p>
<div class="actions"><button type="button" class="btn" data-act="logs">打開設定檔所在的資料夾</button></div></div>`;
}

function homeView() {
  const st = page.state;
  const accs = accounts();
  if (refusedConfig()) return refusedCard();
  if (!st || accs.length === 0) return onboarding();
  let h = '';

  h += '<div class="card"><h3>現在的狀態</h3><ul class="steps">';
  for (const s of list(st.steps)) {
    const cls = s && s.state === 'done' ? 'done' : s && s.state === 'now' ? 'now' : '';
    h += `<li class="step ${cls}"><span class="dot"></span><span class="step-title">${esc(s && s.title)}</span><span class="step-meta">${esc(s && s.meta)}</span></li>`;
  }
  h += '</ul></div>';

  const q = isObj(st.quota) ? st.quota : null;
  const pr = obj(st.progress);
  if (q) {
    h += `<div class="card quota"><h3>${bidi(q.achievement)} 🎉</h3>
<p>今天的免費 AI 額度用完了，先休息一下。<b>${bidi(q.guarantee)}</b>。</p>`;
    if (num(pr.pending) > 0) h += `<p>還有 <b>${esc(num(pr.pending))}</b> 份排隊中——會自動接著跑，你不用重丟。</p>`;
    h += `<p>急著要的話：${bidi(q.exit_options)}。</p>
<div class="actions"><button type="button" class="btn" data-act="docs">看看怎麼做</button></div></div>`;
  }

  if (yes(st.engineTrouble)) {
    h += `<div class="card trouble"><h3>需要回報這個問題？</h3>
<p>詳細的錯誤紀錄已經自動存在你電腦裡，不必開啟任何設定。<br>把 <b>collector.log</b> 和 <b>app.log</b> 傳給我們就能查。</p>
<p class="dim path">${esc(st.logFolder)}</p>
<div class="actions"><button type="button" class="btn" data-act="logs">打開紀錄檔資料夾</button></div></div>`;
  }

  if (num(pr.total) > 0) {
    const fig = (n, label, cls = '') => `<div class="fig${cls}"><b>${esc(num(n))}</b><span>${label}</span></div>`;
    h += `<div class="card files"><h3>你的檔案</h3><div class="figs">${fig(pr.total, '共幾份')}${fig(pr.done, '已送上去')}${fig(pr.pending, '排隊中')}${fig(pr.cantSync, '送不上去', num(pr.cantSync) > 0 ? ' bad' : '')}</div>`;
    if (num(pr.cantSync) > 0) {
      h += `<details id="reasons"${page.reasonsOpen ? ' open' : ''}><summary>看看是哪些原因</summary><ul class="groups">`;
      for (const g of list(pr.groups)) h += `<li><span>${esc(g && g.category)}</span><span>${esc(num(g && g.count))} 份</span></li>`;
      h += `</ul><p>這些會自動重試，你不用重丟；細節與怎麼處理，看說明文件。</p>
<div class="actions"><button type="button" class="btn" data-act="docs">開啟使用說明</button></div></details>`;
    }
    h += '</div>';
  }

  const sk = isObj(st.skipped) ? st.skipped : null;
  if (sk) {
    h += `<div class="card skipped"><h3>${esc(sk.title)}</h3><p>${esc(sk.note)}</p><ul class="skipped-files">`;
    for (const f of list(sk.files)) h += `<li>${esc(f)}</li>`;
    if (num(sk.more) > 0) h += `<li class="more">…等 ${esc(num(sk.more))} 個</li>`;
    h += '</ul>';
    if (sk.other) h += `<p>${esc(sk.other)}</p>`;
    h += '</div>';
  }

  h += '<div class="card"><h3>知識庫版本</h3><ul class="versions">';
  for (const a of accs) h += `<li><span class="acc-name">${esc(a.name)}</span><span class="ver">${versionText(a)}</span></li>`;
  h += '</ul></div>';

  const folders = accs.reduce((n, a) => n + list(a.folders).length, 0);
  h += `<div class="card"><h3>總計</h3><div class="figs"><div class="fig"><b>${esc(accs.length)}</b><span>個知識庫</span></div><div class="fig"><b>${esc(folders)}</b><span>個資料夾在看守</span></div></div></div>`;
  h += '<div class="actions"><button type="button" class="btn" data-act="connect">新增知識庫帳號</button></div>';
  return h;
}

// ---------------------------------------------------------------- knowledge base

function libIndex() {
  const m = /^lib:(\d+)$/.exec(page.view);
  return m ? Number(m[1]) : -1;
}

function libView() {
  const i = libIndex();
  const a = accounts()[i];
  if (!a) return refusedConfig() ? refusedCard() : '<div class="card"><p>找不到這個知識庫</p></div>';
  // A refusal stays through the polls that rebuild the view, or the user would barely see it.
  const libErr = page.libErr && page.libErr.view === page.view ? page.libErr.text : '';
  let h = `<div class="view-head"><div><h2>${esc(a.name)}</h2><p class="dim">${esc(a.host)}</p></div>
<div class="head-buttons"><button type="button" class="btn" data-act="portal" data-ref="${ref(a.host)}">開啟知識庫網頁</button>
<button type="button" class="btn primary" data-act="add-folder" data-ref="${ref(i)}">加入資料夾</button></div></div>
<p class="ver-line">${versionText(a)}</p>
<p id="lib-err" class="err"${libErr ? '' : ' hidden'}>${esc(libErr)}</p>`;
  const folders = records(a.folders);
  if (folders.length === 0) {
    h += '<div class="card empty"><h3>這個知識庫還沒有資料夾</h3><p>按右上的「加入資料夾」，選一個要自動整理的資料夾。</p></div>';
    return h;
  }
  h += '<div class="card"><ul class="folders">';
  for (const f of folders) {
    const path = f.path;
    h += `<li class="folder"><div class="folder-row"><span class="folder-path" title="${esc(path)}">${esc(path)}</span>`;
    if (yes(f.retiring)) {
      if (f.retireError) {
        h += '<span class="tag bad">收回時出錯，會自動再試</span></div>';
        h += `<p class="err folder-err">${esc(f.retireError)}</p>`;
      } else {
        const left = num(f.retireRemaining) > 0 ? `還有 ${esc(num(f.retireRemaining))} 份` : '';
        h += `<span class="tag busy">正在從雲端收回…${left}</span></div>`;
      }
    } else {
      h += `<span class="tag ok">自動同步中</span><button type="button" class="btn small" data-act="remove" data-ref="${ref({ acc: i, path })}">移除</button></div>`;
    }
    h += '</li>';
  }
  h += '</ul></div>';
  return h;
}

// One folder choice at a time: the view may be rebuilt while the chooser is open, and a second
// chooser would add a second folder.
let addingFolder = false;

async function addFolder(i) {
  if (addingFolder) return;
  addingFolder = true;
  const view = page.view;
  page.libErr = null;
  const line = $('#lib-err');
  if (line) line.hidden = true;
  // A refusal belongs to the knowledge base it came from; after the user moved on it is dropped.
  const fail = (e) => {
    if (page.view !== view) return;
    page.libErr = { view, text: errText(e) };
    showErr($('#lib-err'), page.libErr.text);
  };
  try {
    let path;
    try {
      path = await call('PickFolder');
    } catch (e) {
      fail(e);
      return;
    }
    if (!path) return;
    try {
      await call('AddFolder', i, path);
    } catch (e) {
      fail(e);
      return;
    }
  } finally {
    addingFolder = false;
  }
  await refreshAll();
}

// A key that only ends an input method's composition (Enter to take the text, Escape to drop
// it) is the input method's, not ours.
const composing = (ev) => ev.isComposing || ev.keyCode === 229;

// Enter in a password field presses the button that sends it, as a sign-in form does. A key
// held down repeats; each repeat after a quick refusal would send the password again, so only
// the press itself counts.
function enterPresses(input, btn) {
  input.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || composing(ev)) return;
    ev.preventDefault();
    if (!ev.repeat) btn.click();
  });
}

function showErr(el, text) {
  if (!el) return;
  el.textContent = text;
  el.hidden = false;
}

// Calls behind a button that are under way, by operation and arguments: a view rebuilt or a
// dialog opened again meanwhile has a fresh button, which must not send the same call a second
// time. Another call of the same operation (another folder, another address) is a new wish.
const submitting = new Map();

// One operation behind a button: the button is held down while it runs, and a refusal shows
// its text in the given error line. Tells whether the operation succeeded; a press while the
// very same call is still under way waits for it with the button held down, sends nothing, and
// ends as that call ends.
async function submit(btn, errEl, op, ...args) {
  const key = JSON.stringify([op, args]);
  btn.disabled = true;
  let running = submitting.get(key);
  const mine = !running;
  if (mine) {
    running = Promise.resolve().then(() => call(op, ...args));
    submitting.set(key, running);
  }
  try {
    await running;
    return true;
  } catch (e) {
    showErr(errEl, errText(e));
    return false;
  } finally {
    if (mine && submitting.get(key) === running) submitting.delete(key);
    btn.disabled = false;
  }
}

// ---------------------------------------------------------------- dialogs

let dialogOpen = false;
// Counts the dialogs opened, so an answer that comes back late closes only the dialog that
// asked for it, never one the user opened since.
let dialogSeq = 0;
let dialogOpener = null;

// Returns the sheet and the number of this dialog. While it is open the page behind it takes
// neither focus nor keys: a button still focused there would otherwise answer Enter.
function openDialog(html, cls) {
  const sheet = $('#sheet');
  sheet.className = 'sheet' + (cls ? ' ' + cls : '');
  sheet.innerHTML = html;
  $('#overlay').hidden = false;
  $('#sidebar').inert = true;
  $('#main').inert = true;
  if (!dialogOpen) dialogOpener = document.activeElement;
  dialogOpen = true;
  sheet.focus();
  return { sheet, seq: ++dialogSeq };
}

function closeDialog(seq) {
  if (seq !== undefined && seq !== dialogSeq) return;
  $('#overlay').hidden = true;
  $('#sheet').innerHTML = '';
  $('#sidebar').inert = false;
  $('#main').inert = false;
  dialogOpen = false;
  // Back to where the user was, when that is still on the page.
  if (dialogOpener && dialogOpener.isConnected) dialogOpener.focus();
  dialogOpener = null;
}

function removeDialog({ acc, path }) {
  const { sheet, seq: dialog } = openDialog(`<h2>移除這個資料夾？</h2>
<p>「${bidi(path)}」要怎麼處理？<b>你自己的檔案不會被動到</b>——下面兩個選擇差在雲端，最後那個勾選框差在你的硬碟。</p>
<label class="option"><input type="radio" name="rm-mode" value="takedown" checked><span><b>連同雲端的知識一起收回</b><br>這個資料夾整理出來的知識會從知識庫刪除，之後搜尋找不到、AI 也不會再拿它回答。<b>刪掉就要不回來</b>。</span></label>
<label class="option"><input type="radio" name="rm-mode" value="unwatch"><span><b>只停止同步，雲端的知識保留</b><br>以後這個資料夾有變動不會再上傳，但之前整理好的知識留在知識庫裡，搜尋和 AI 照樣找得到。</span></label>
<label class="option check"><input type="checkbox" name="rm-cleanup"><span><b>順便把 Dovrel RAG 放在這個資料夾裡的檔案清掉</b><br>我們會在每一層資料夾放一個隱藏的整理稿目錄（<code>.wiki</code>／<code>.dovrel-rag</code>）， 散在各層、你自己很難刪乾淨。勾起來會先列出<b>確切要刪哪些</b>給你看過再動手；認不出是我們建的一律留著。</span></label>
<div id="rm-plan" class="plan" hidden></div>
<p id="rm-err" class="err" hidden></p>
<div class="actions"><button type="button" class="btn" id="rm-cancel">取消</button><button type="button" class="btn primary" id="rm-ok">確定</button></div>`);
  const box = $('input[name="rm-cleanup"]', sheet);
  const planEl = $('#rm-plan', sheet);
  let planSeq = 0;
  box.addEventListener('change', async () => {
    const seq = ++planSeq;
    if (!box.checked) {
      planEl.hidden = true;
      planEl.innerHTML = '';
      return;
    }
    planEl.hidden = false;
    planEl.innerHTML = '<p class="dim">正在看這個資料夾裡有哪些是我們建的…</p>';
    let html;
    try {
      html = planHTML(await call('PlanFolderCleanup', acc, path));
    } catch (e) {
      html = `<p class="err">看不到清單（${esc(errText(e))}）——沒把握就先別勾這一項。</p>`;
    }
    // Only the answer to the latest tick counts, and only while the box is still ticked.
    if (seq === planSeq && box.checked) planEl.innerHTML = html;
  });
  $('#rm-cancel', sheet).addEventListener('click', () => closeDialog());
  const ok = $('#rm-ok', sheet);
  ok.addEventListener('click', async () => {
    const retire = $('input[name="rm-mode"]:checked', sheet)?.value !== 'unwatch';
    if (!(await submit(ok, $('#rm-err', sheet), 'RemoveFolder', acc, path, retire, box.checked))) return;
    closeDialog(dialog);
    await refreshAll();
  });
}

function planHTML(plan) {
  const remove = records(plan && plan.remove);
  const keep = records(plan && plan.keep);
  if (remove.length === 0 && keep.length === 0) {
    return '<p>這個資料夾裡沒有找到任何 Dovrel RAG 建立的檔案，不需要清理。</p>';
  }
  let h = '';
  if (remove.length > 0) {
    h += `<p><b>會刪掉這 ${esc(remove.length)} 項（共 ${esc(num(obj(plan).files))} 個檔）：</b></p><ul class="plan-list">`;
    for (const it of remove) h += `<li>${bidi(it.rel)}${yes(it.is_dir) ? '／' : ''}（${esc(num(it.files))} 個檔）</li>`;
    h += '</ul>';
  }
  if (keep.length > 0) {
    h += `<p><b>這 ${esc(keep.length)} 項我不會動：</b></p><ul class="plan-list">`;
    for (const it of keep) h += `<li>${bidi(it.rel)} — ${bidi(it.reason)}</li>`;
    h += '</ul>';
  }
  return h;
}

function connectDialog() {
  const { sheet, seq: dialog } = openDialog(`<h2>連上你的知識庫</h2>
<p>貼上你的知識庫網址，再輸入你在網站上設定的帳號密碼。</p>
<label class="field"><span>知識庫網址</span><input type="text" name="url" placeholder="https://${esc(executorHostPrefix)}example.com" autocomplete="off" spellcheck="false"></label>
<label class="field"><span>帳號（Email）</span><input type="email" name="email" placeholder="you@example.com" autocomplete="off" spellcheck="false"></label>
<label class="field"><span>密碼</span><input type="password" name="password" autocomplete="off"></label>
<p id="cn-err" class="err" hidden></p>
<div class="actions"><button type="button" class="btn" id="cn-cancel">取消</button><button type="button" class="btn primary" id="cn-ok">連線</button></div>`);
  $('#cn-cancel', sheet).addEventListener('click', () => closeDialog());
  const ok = $('#cn-ok', sheet);
  ok.addEventListener('click', async () => {
    const url = $('input[name="url"]', sheet).value.trim();
    const email = $('input[name="email"]', sheet).value.trim();
    const password = $('input[name="password"]', sheet).value;
    if (!(await submit(ok, $('#cn-err', sheet), 'Connect', url, email, password))) return;
    closeDialog(dialog);
    await refreshAll();
  });
  enterPresses($('input[name="password"]', sheet), ok);
  $('input[name="url"]', sheet).focus();
}

function howToDialog() {
  const a = accounts()[page.acc];
  const { sheet } = openDialog(`<h2>怎麼加裝 App？</h2>
<p>App 是裝在<b>知識庫</b>上的，不是裝在這台電腦上——所以你在任何一台電腦、 或在知識庫網頁上，看到的都是同一批 App。</p>
<p>有兩種裝法：跟你的 AI 說「幫我裝一個 ⋯⋯」，或用知識庫的命令列工具推上一份 App 宣告。裝好之後回到這裡按「重新整理」就會出現。</p>
<div class="actions">${a ? '<button type="button" class="btn" id="ht-portal">開啟知識庫網頁</button>' : ''}<button type="button" class="btn primary" id="ht-ok">知道了</button></div>`);
  $('#ht-ok', sheet).addEventListener('click', () => closeDialog());
  if (a) {
    $('#ht-portal', sheet).addEventListener('click', () => {
      openURL(portalURL(a.host));
      closeDialog();
    });
  }
}

// ---------------------------------------------------------------- AI settings

function aiView() {
  if (refusedConfig()) return refusedCard();
  const st = page.state || {};
  const gemma = st.engine === 'gemma';
  return `<div class="card ai"><h3>用哪個 AI 幫你整理文件？</h3>
<label class="option"><input type="radio" name="engine" value="workers-ai"${gemma ? '' : ' checked'}><span><b>雲端 AI</b>（推薦・不必申請任何金鑰）<br>用你自己 Cloudflare 帳號內建的 AI，不需要任何金鑰、不必去別的網站申請。</span></label>
<label class="option"><input type="radio" name="engine" value="gemma"${gemma ? ' checked' : ''}><span><b>Google Gemini</b>（需要自己申請金鑰）<br>進階選項。你要先到 Gemini 的金鑰主控台申請一組 API Key，貼在下面。</span></label>
<label class="field"><span>Gemini 金鑰${st.geminiKey ? '<span class="dim">（目前已設定，清空並儲存即可刪除）</span>' : ''}</span><input type="password" name="gemini-key" placeholder="貼上你的 Gemini API Key" autocomplete="off" spellcheck="false"></label>
<p id="ai-err" class="err" hidden></p>
<div class="actions"><button type="button" class="btn primary" data-act="save-ai">儲存</button></div></div>`;
}

async function saveAI(btn) {
  const view = $('#view');
  const useGemini = $('input[name="engine"]:checked', view)?.value === 'gemma';
  const key = $('input[name="gemini-key"]', view).value.trim();
  if (!(await submit(btn, $('#ai-err'), 'SetAI', useGemini, key))) return;
  await fetchState();
  if (page.view === 'ai') renderView();
}

// ---------------------------------------------------------------- updates

function updateView() {
  const st = page.state || {};
  const info = page.update;
  // A check that failed is over: the latest version is as unknown as before any check.
  const unknown = '按「檢查更新」查詢';
  const latestFig = info ? info.latest || (info.busy ? '查詢中…' : unknown) : unknown;
  let note = '';
  let button;
  const busy = info && info.busy ? ' disabled' : '';
  if (info && yes(info.staged)) {
    button = `<button type="button" class="btn primary" data-act="apply-update"${busy}>重新啟動以完成更新</button>`;
    // After an apply that failed with its package kept, the failure says what a retry needs.
    const ready = info.latest ? `新版 ${bidi(info.latest)} 已下載完成` : '新版的更新檔已下載完成';
    note = info.err ? `<p class="err">${esc(info.err)}</p>` : `<p>${ready}，重新啟動就會套用。</p>`;
  } else if (info && yes(info.available)) {
    button = `<button type="button" class="btn primary" data-act="download-update"${busy}>下載並安裝 ${bidi(info.latest)}</button>`;
    if (info.notes) note += `<p class="notes">${esc(info.notes)}</p>`;
    if (info.err) note += `<p class="err">${esc(info.err)}</p>`;
  } else {
    button = `<button type="button" class="btn primary" data-act="check-update"${busy}>檢查更新</button>`;
    if (info && info.err) note = `<p class="err">${esc(info.err)}</p>`;
    else if (info && !info.busy) note = '<p class="ok">你已經是最新版本。</p>';
  }
  const d = page.diag;
  return `<div class="card"><h3>版本與更新</h3>
<div class="figs"><div class="fig"><b>${esc(st.version || '—')}</b><span>目前版本</span></div><div class="fig"><b>${esc(latestFig)}</b><span>最新版本</span></div></div>
${note}<div class="actions">${button}</div></div>
<div class="card"><h3>需要協助？</h3><p>安裝、更新、把知識庫接到你的 AI，說明文件都寫在這裡。</p>
<div class="actions"><button type="button" class="btn" data-act="docs">開啟使用說明</button></div></div>
<div class="card"><h3>疑難排解</h3><p>搜尋或同步有問題時，可以匯出一份診斷檔給我們，幫你更快找到問題（只有統計數字，不含你的任何文件內容）。</p>
<div class="actions"><button type="button" class="btn" data-act="export"${d && d.busy ? ' disabled' : ''}>匯出診斷檔</button></div>
<p id="diag-line" class="${d && d.error ? 'err' : 'dim'}"${d ? '' : ' hidden'}>${esc(d && d.text)}</p></div>`;
}

async function runUpdateStep(op, placeholder) {
  const before = page.update;
  page.update = placeholder;
  if (page.view === 'update') renderView();
  let info;
  try {
    info = await call(op);
  } catch (e) {
    info = { err: errText(e) };
  }
  if (op === 'ApplyUpdate') {
    // A successful restart has nothing to report: the app is about to replace itself, so the
    // view keeps showing the staged version with its button held down.
    if (!info?.err) return;
    // A failed apply may have kept its package for another try: then the apply is offered
    // again at once, else what was offered before it (the download).
    info = { ...obj(before), staged: await stagedNow(), err: info.err };
  } else if (info?.err && !yes(info.staged) && !yes(info.available)) {
    info = { ...info, staged: await stagedNow() };
  }
  page.update = info || {};
  if (page.view === 'update') renderView();
}

async function exportDiagnostics() {
  page.diag = { text: '匯出中…', busy: true };
  if (page.view === 'update') renderView();
  try {
    const path = await call('ExportDiagnostics');
    page.diag = path ? { text: `已存到：${path}` } : { text: '已取消。' };
  } catch (e) {
    page.diag = { text: `匯出失敗：${errText(e)}`, error: true };
  }
  if (page.view === 'update') renderView();
}

// ---------------------------------------------------------------- apps grid

async function loadApps(i, force = false) {
  if (!force && page.apps.has(i)) return;
  const token = (page.appsToken.get(i) || 0) + 1;
  page.appsToken.set(i, token);
  page.apps.set(i, loading);
  if (page.view === 'apps') renderView();
  let res;
  try {
    res = await call('ListApps', i);
  } catch (e) {
    res = { accIdx: i, apps: [], error: errText(e) };
  }
  if (page.appsToken.get(i) !== token) return; // a newer request for this account runs
  page.apps.set(i, res || { accIdx: i, apps: [], error: '' });
  if (page.view === 'apps') renderView();
}

function appsView() {
  const accs = accounts();
  if (accs.length === 0 && refusedConfig()) return refusedCard();
  if (accs.length === 0) {
    return `<div class="card empty"><h3>還沒有連上知識庫</h3><p>App 住在你的知識庫上，連上之後這裡就會列出它裝了哪些 App。</p>
<div class="actions"><button type="button" class="btn primary" data-act="connect">連上知識庫</button></div></div>`;
  }
  if (page.acc >= accs.length) page.acc = 0;
  const a = accs[page.acc];
  const entry = page.apps.get(page.acc);
  let status;
  let body = '';
  if (!entry || entry.loading) {
    status = '查詢中…';
    body = `<div class="card"><p class="dim">正在問「${bidi(a.name)}」裝了哪些 App…</p></div>`;
  } else if (entry.error) {
    status = '這次沒問到';
    body = `<div class="card"><h3>暫時看不到這個知識庫的 App</h3><p class="err">${esc(entry.error)}</p>
<div class="actions"><button type="button" class="btn" data-act="reload-apps">再試一次</button></div></div>`;
  } else {
    const apps = records(entry.apps);
    status = `${apps.length} 個 App 已安裝`;
    if (apps.length === 0) {
      body += `<div class="card"><h3>這個知識庫還沒有 App</h3><p>App 是裝在知識庫上的：跟你的 AI 說一句「幫我裝一個 X」，也可以用知識庫的命令列工具推上一份 App 宣告；裝好之後回到這裡按「重新整理」就會出現。</p></div>`;
    }
    body += '<div class="app-grid">';
    for (const app of apps) {
      const tip = (app.name ?? '') + (app.version ? ' · v' + app.version : '');
      body += `<button type="button" class="app-cell" data-act="open-app" data-ref="${ref({ acc: page.acc, id: app.id })}" title="${esc(tip)}"><span class="tile">${esc(app.icon || '▢')}</span><span class="app-name">${esc(app.name)}</span></button>`;
    }
    body += '<button type="button" class="app-cell" data-act="howto" title="怎麼加裝 App"><span class="tile add">＋</span><span class="app-name">加裝 App</span></button></div>';
  }
  let h = `<div class="view-head"><div><h2>App 界面</h2><p class="dim">${bidi(a.name)} · ${esc(status)}</p></div>
<div class="head-buttons"><button type="button" class="btn" data-act="reload-apps">重新整理</button></div></div>`;
  if (accs.length > 1) {
    h += '<div class="chips">';
    accs.forEach((acc, i) => {
      h += `<button type="button" class="chip${i === page.acc ? ' current' : ''}" data-act="chip" data-ref="${ref(i)}">${esc(acc.name)}</button>`;
    });
    h += '</div>';
  }
  return h + stoppedNotice() + body;
}

// ---------------------------------------------------------------- one app

function appKey() {
  // "app:{accIdx}:{appId}"; the id may itself hold ":".
  const rest = page.view.slice('app:'.length);
  const colon = rest.indexOf(':');
  return { acc: Number(rest.slice(0, colon)), id: rest.slice(colon + 1) };
}

function openApp({ acc, id }) {
  removeFrameListener();
  page.view = `app:${acc}:${id}`;
  renderNav();
  loadAppDetail();
}

async function loadAppDetail() {
  const { acc, id } = appKey();
  const key = `${acc}:${id}`;
  page.pendingKey = key;
  page.detail = null;
  page.runs = new Map();
  renderView();
  let d;
  try {
    d = await call('GetApp', acc, id);
  } catch (e) {
    d = { id, error: errText(e) };
  }
  if (page.pendingKey !== key) return; // the user moved on to another app meanwhile
  page.detail = d || { id, error: '' };
  renderNav();
  renderView();
}

function appView() {
  const { id } = appKey();
  const d = page.detail;
  let h = `<div class="view-head app-head"><div class="app-title"><span class="tile small">${esc((d && d.icon) || '▢')}</span><h2>${esc((d && d.name) || id)}</h2>${d && d.version ? `<span class="dim">v${esc(d.version)}</span>` : ''}</div>
<div class="head-buttons"><button type="button" class="btn" data-act="apps-back">‹ 回 App 界面</button></div></div>`;
  if (!d) return h + '<div class="card"><p class="dim">載入中…</p></div>';
  if (yes(d.needsLogin)) {
    return h + `<div class="card login"><h3>請先登入這個知識庫</h3>
<p>要打開 App 的畫面、或執行它的動作，需要你在這個知識庫的帳號登入一次（之後這台電腦會記住一段時間，同步不受影響）。</p>
<label class="field"><span>帳號</span><input type="text" name="login-email" value="${esc(d.email)}" disabled></label>
<label class="field"><span>密碼</span><input type="password" name="login-password" autocomplete="off"></label>
<p id="login-err" class="err" hidden></p>
<div class="actions"><button type="button" class="btn primary" data-act="login">登入</button></div></div>`;
  }
  if (d.error) {
    return h + `<div class="card"><h3>打不開這個 App</h3><p class="err">${esc(d.error)}</p>
<div class="actions"><button type="button" class="btn" data-act="app-retry">再試一次</button></div></div>`;
  }
  if (yes(d.hasUi) && d.uiHtml) return h + '<div id="app-frame-slot"></div>';
  const flows = list(d.workflows);
  if (flows.length > 0) {
    h += '<div class="workflows">';
    flows.forEach((w, i) => {
      const run = page.runs.get(i);
      h += `<div class="card workflow" data-wf="${i}"><div class="wf-head"><h3>${esc(w && w.name)}</h3><button type="button" class="btn primary small" data-act="run-workflow" data-ref="${ref({ i, name: w && w.name })}"${run && run.busy ? ' disabled' : ''}>現在執行</button></div>`;
      if (w && w.description) h += `<p class="dim">${esc(w.description)}</p>`;
      h += `<p class="wf-out${run && run.error ? ' err' : ''}">${esc(run && run.text)}</p></div>`;
    });
    return h + '</div>';
  }
  return h + '<div class="card"><h3>這個 App 沒有可以按的東西</h3><p>它既沒有自己的畫面，也沒有登記任何工作流。</p></div>';
}

async function portalLogin(btn) {
  const { acc } = appKey();
  const view = page.view;
  const pw = $('input[name="login-password"]').value;
  // Reload only the app that asked: after the user left it, a late sign-in changes no view.
  if ((await submit(btn, $('#login-err'), 'PortalLogin', acc, pw)) && page.view === view) loadAppDetail();
}

// A run belongs to the details it was started from and outlives rebuilds of the view: its
// button stays held down and its answer lands in whatever box shows that workflow now.
async function runWorkflow({ i, name }) {
  const { acc } = appKey();
  const runs = page.runs;
  if (runs.get(i)?.busy) return;
  const show = (run) => {
    if (page.runs !== runs) return; // the app was left or reloaded meanwhile
    runs.set(i, run);
    const box = $(`#view .workflow[data-wf="${i}"]`);
    if (!box) return;
    $('button', box).disabled = run.busy;
    const out = $('.wf-out', box);
    out.className = run.error ? 'wf-out err' : 'wf-out';
    out.textContent = run.text;
  };
  show({ busy: true, text: '執行中…', error: false });
  try {
    const reply = await call('RunAppAction', acc, page.detail.id, name ?? '', '{}');
    show({ busy: false, text: '完成：' + cutChars(typeof reply === 'string' ? reply : JSON.stringify(reply) ?? '', workflowOutputChars), error: false });
  } catch (e) {
    show({ busy: false, text: '失敗：' + errText(e), error: true });
  }
}

// ---------------------------------------------------------------- the app's own page

// What an app's page is told when its request cannot leave the frame (a function or a page
// element in it), and when a message reaches us without going through dovrelApp.
const unsendableText = '這個動作帶的內容送不出去：只能帶 JSON 的值（物件、陣列、文字、數字、true／false、null）';
const keylessText = '沒有執行：動作要經由 dovrelApp.action 送出，這則訊息不是從它來的';

// Runs inside the app's frame: the app's only way to the desktop app. The frame's window may
// later hold another document (a link in the app's page leads anywhere), so every request
// carries a key that only the document we wrote into the frame knows. Its promise never
// rejects: a failure is an answer like any other.
const frameBridge = (key) => `(function () {
  var key = ${JSON.stringify(key)};
  var counter = 0;
  var waiting = {};
  window.dovrelApp = {
    action: function (action, payload) {
      return new Promise(function (resolve) {
        counter += 1;
        var id = counter;
        waiting[id] = resolve;
        try {
          window.parent.postMessage({ __dovrel: 'action', id: id, action: action, payload: payload || {}, key: key }, '*');
        } catch (e) {
          delete waiting[id];
          resolve({ ok: false, status: 0, d: { error: ${JSON.stringify(unsendableText)} } });
        }
      });
    }
  };
  window.addEventListener('message', function (ev) {
    var d = ev.data;
    if (ev.source !== window.parent || !d || typeof d !== 'object' || d.__dovrel !== 'result') return;
    if (!Object.prototype.hasOwnProperty.call(waiting, d.id)) return;
    var resolve = waiting[d.id];
    delete waiting[d.id];
    resolve(d.payload);
  });
})();`;

function inkColour() {
  const v = getComputedStyle(document.documentElement).getPropertyValue('--ink').trim();
  return /^#[0-9A-Fa-f]{3,8}$/.test(v) ? v : defaultInk;
}

function frameKey() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function frameDocument(uiHtml, key) {
  const scheme = currentTheme();
  return `<!doctype html>
<meta charset="utf-8">
<style>:root{color-scheme:${scheme}}html,body{margin:0;padding:16px;background:transparent;color:${inkColour()};font-family:${fontList};font-size:15px}</style>
<script>${frameBridge(key)}</script>
${uiHtml}`;
}

function mountAppFrame() {
  const slot = $('#app-frame-slot');
  const d = page.detail;
  if (!slot || !d) return;
  removeFrameListener();
  const { acc } = appKey();
  const frame = document.createElement('iframe');
  frame.className = 'app-frame';
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.setAttribute('title', String(d.name || d.id || ''));
  // Listening starts before the frame's page runs, not at its load event: an app that asks for
  // its data while it starts posts before that event, and its question would go unanswered.
  const key = frameKey();
  installFrameListener(frame, acc, d.id, key);
  frame.srcdoc = frameDocument(String(d.uiHtml), key);
  // Said before the app's page exists: once it runs, it may never let the page speak again.
  tellHosting(true);
  slot.appendChild(frame);
}

// The window watches over a web process only while an app's page shows (only such a page can
// loop forever); at any other time a stall is the machine's, and the page, with whatever the
// user is typing into it, is left alone. The app's name is what the window tells us back
// should it have to end the app's page.
let toldHosting = null;
function tellHosting(on) {
  const d = page.detail;
  const name = on ? cutChars(String((d && (d.name || d.id)) || ''), 100) : null;
  if (toldHosting === name) return;
  toldHosting = name;
  call('HostingAppPage', ...(on ? [true, name] : [false])).catch(() => {});
}

// ---------------------------------------------------------------- an app's page the window ended

// The window ends an app's page that keeps it waiting, or that keeps using the processor while
// the window is off screen, and loads this page anew with the app's name and which of the two
// it was in the address. The apps view, where the app's page was, says so until the user moves
// on. Off screen is minimised or closed to the status area, the same to the watch (and either
// may have been true for part of the time it judged), so the notice names both.
let stopped = (() => {
  const q = new URLSearchParams(location.search);
  return q.has('stopped') ? { name: q.get('stopped'), busy: q.get('why') === 'busy' } : null;
})();

function stoppedNotice() {
  if (!stopped) return '';
  const who = stopped.name ? `「${bidi(stopped.name)}」` : '一個 App ';
  const [title, why] = stopped.busy
    ? ['在視窗縮到最小或關起來時一直佔用處理器，已重新載入', '視窗縮到最小或關起來的時候，它的頁面還一直佔著處理器，']
    : ['停止回應，已重新載入', '它的頁面一直沒有回應，整個視窗都跟著卡住，'];
  return `<div class="card stopped" role="alert"><h3>${who}${title}</h3>
<p>${why}所以 Dovrel 結束了它，重新載入這個畫面；在它頁面裡還沒送出的內容已經不在了。要再用它，點下面的圖示重新打開就好。</p>
<div class="actions"><button type="button" class="btn" data-act="stopped-seen">知道了</button></div></div>`;
}

function removeFrameListener() {
  if (page.frameListener) window.removeEventListener('message', page.frameListener);
  page.frameListener = null;
}

function replyToFrame(frame, msg) {
  if (frame.isConnected && frame.contentWindow) frame.contentWindow.postMessage(msg, '*');
}

async function runFrameAction(frame, acc, appId, m) {
  const id = m.id;
  try {
    const action = m.action == null ? '' : String(m.action);
    const payload = JSON.stringify(m.payload == null ? {} : m.payload);
    const text = await call('RunAppAction', acc, appId, action, payload);
    const reply = typeof text === 'string' ? text : JSON.stringify(text);
    let parsed;
    try {
      parsed = JSON.parse(reply);
    } catch {
      parsed = { ok: true, result: reply };
    }
    replyToFrame(frame, { __dovrel: 'result', id, payload: { ok: true, status: 200, d: parsed } });
  } catch (e) {
    replyToFrame(frame, { __dovrel: 'result', id, payload: { ok: false, status: 0, d: { error: errText(e) } } });
  }
}

function installFrameListener(frame, acc, appId, key) {
  removeFrameListener();
  // Each action holds one of the app's threads for up to two minutes, so a page that posts a
  // flood of them gets a few running at a time and the rest waiting their turn, in order.
  const waiting = [];
  let next = 0;
  let running = 0;
  const live = () => page.frameListener === listener && frame.isConnected;
  const pump = () => {
    if (!live()) {
      waiting.length = 0;
      next = 0;
      return;
    }
    while (running < frameActionsAtOnce && next < waiting.length) {
      const m = waiting[next];
      waiting[next++] = undefined;
      running += 1;
      runFrameAction(frame, acc, appId, m).finally(() => {
        running -= 1;
        pump();
      });
    }
    if (next === waiting.length) {
      waiting.length = 0;
      next = 0;
    }
  };
  const listener = (ev) => {
    // Only the frame this listener was made for may run actions, and only while it is shown.
    if (!frame.isConnected || ev.source !== frame.contentWindow) return;
    const m = ev.data;
    if (!m || typeof m !== 'object' || m.__dovrel !== 'action') return;
    if (m.key !== key) {
      // Refused, but answered: an app that posts the request by hand would otherwise wait forever.
      replyToFrame(frame, { __dovrel: 'result', id: m.id, payload: { ok: false, status: 0, d: { error: keylessText } } });
      return;
    }
    waiting.push(m);
    pump();
  };
  page.frameListener = listener;
  window.addEventListener('message', listener);
}

// ---------------------------------------------------------------- wiring

const actions = {
  nav: (v) => go(v),
  step: (n) => { page.step = n; renderView(); },
  connect: () => connectDialog(),
  install: (email) => openURL(email ? `${installPage}?email=${encodeURIComponent(wellFormed(email))}` : installPage),
  docs: () => openURL(docsPage),
  logs: () => call('OpenLogFolder').catch(() => {}),
  portal: (host) => openURL(portalURL(host)),
  'add-folder': (i) => addFolder(i),
  remove: (r) => removeDialog(r),
  'save-ai': (_, btn) => saveAI(btn),
  'check-update': () => runUpdateStep('CheckUpdate', { latest: '查詢中…', busy: true }),
  'download-update': () => runUpdateStep('DownloadUpdate', { ...page.update, notes: '下載中…請稍候', busy: true }),
  'apply-update': () => runUpdateStep('ApplyUpdate', { ...page.update, busy: true }),
  export: () => exportDiagnostics(),
  'reload-apps': () => loadApps(page.acc, true),
  chip: (i) => { page.acc = i; renderView(); loadApps(i); },
  howto: () => howToDialog(),
  'open-app': (r) => { stopped = null; openApp(r); },
  'stopped-seen': () => { stopped = null; renderView(); },
  'apps-back': () => {
    leaveAppView();
    page.view = 'apps';
    renderNav();
    renderView();
    loadApps(page.acc);
  },
  'app-retry': () => loadAppDetail(),
  login: (_, btn) => portalLogin(btn),
  'run-workflow': (w) => runWorkflow(w),
};

function onClick(ev) {
  // The first click of a double click may already have put another view or button under the
  // pointer; the second one is never a new wish.
  if (ev.detail > 1) return;
  const btn = ev.target.closest('[data-act]');
  if (!btn || btn.disabled) return;
  const fn = actions[btn.dataset.act];
  if (!fn) return;
  const table = btn.closest('#nav') ? navRefs : page.refs;
  const value = btn.dataset.ref === undefined ? undefined : table[Number(btn.dataset.ref)];
  fn(value, btn);
}

// One request for a pass at a time; the button is held down until it is answered.
async function syncNow(ev) {
  const btn = ev.currentTarget;
  if (ev.detail > 1 || btn.disabled) return;
  btn.disabled = true;
  const errEl = $('#sync-err');
  try {
    await call('SyncNow');
    errEl.hidden = true;
  } catch (e) {
    showErr(errEl, errText(e));
  } finally {
    btn.disabled = false;
  }
  fetchState();
}

function switchTheme() {
  applyTheme(currentTheme() === 'dark' ? 'light' : 'dark');
  // The app's frame took its colours when it was mounted; left alone it would keep the old
  // theme's ink on the new background.
  if ($('#app-frame-slot')) renderView();
}

function start() {
  applyTheme(storedTheme());
  $('#theme').addEventListener('click', switchTheme);
  $('#sync-now').addEventListener('click', syncNow);
  $('#nav').addEventListener('click', onClick);
  $('#view').addEventListener('click', onClick);
  // The backdrop closes the dialog only when pressed and released there, and not for the
  // second click of a double click: that one was aimed at the button that opened the dialog,
  // and a drag that began in a field and ended outside the sheet is no wish to close either.
  let pressedBackdrop = false;
  $('#overlay').addEventListener('mousedown', (ev) => { pressedBackdrop = ev.target === ev.currentTarget; });
  $('#overlay').addEventListener('click', (ev) => {
    if (ev.target === ev.currentTarget && pressedBackdrop && ev.detail <= 1) closeDialog();
  });
  // Escape while an input method is composing only cancels the composition; it must not throw
  // away the dialog and what was typed into it.
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && dialogOpen && !composing(ev)) closeDialog();
  });
  document.addEventListener('visibilitychange', followVisibility);
  followVisibility();
}

// A hidden window shows nobody anything: the poll rests while the page is hidden, and the
// moment it shows again the state is asked for at once, so the first thing seen is fresh.
let pollTimer = null;
function followVisibility() {
  if (document.hidden) {
    clearInterval(pollTimer);
    pollTimer = null;
  } else if (pollTimer === null) {
    poll();
    pollTimer = setInterval(poll, pollEveryMs);
  }
  followPulse();
}

start();
