// The bridge in the real web view: only the top-level embedded page reaches the operations
// table. A sandboxed inner frame tries every way we know to call it; the table records
// nothing from it, and the native side sees (and refuses) the frame's direct posts. The page
// and what it hosts cannot take the app's threads, stall it with huge calls, or leave the
// window without the page.
#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/shell/window.h"
#include "base/embed.h"
#include "base/json.h"
#include "gtk_session.h"
#include "support/xsession.h"

// Last: Xlib's macros would rename names of ours.
#include <gdk/gdkx.h>
#undef Status

namespace dovrel::shelltest {
namespace {

using namespace std::chrono_literals;

// The frame reports how many of its attempts reached the native handler at all, so the test
// knows the attempts really ran.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head><body>
<script>
const frameScript = `
  const tries = [];
  const note = (name, p) => {
    tries.push(name);
    parent.postMessage({ step: name + ' ' + tries.length }, '*');
    return Promise.resolve().then(() => p()).then(() => 'answered', e => 'refused:' + (e && e.message || e));
  };
  const results = [];
  const run = async () => {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dovrel;
    results.push(['own global', typeof window.dovrel]);
    if (window.dovrel) results.push(['own call', await note('own', () => window.dovrel.call('Record', ['frame-own', '']))]);
    if (h) {
      results.push(['no secret', await note('post', () => h.postMessage(JSON.stringify({op: 'Record', args: ['frame-nosecret', '']})))]);
      results.push(['guessed secret', await note('post', () => h.postMessage(JSON.stringify({secret: '0'.repeat(64), op: 'Record', args: ['frame-guess', '']})))]);
      results.push(['object message', await note('post', () => h.postMessage({op: 'Record', args: ['frame-object', '']}))]);
      results.push(['empty secret', await note('post', () => h.postMessage(JSON.stringify({secret: '', op: 'Record', args: ['frame-empty', '']})))]);
    }
    for (const [name, get] of [['parent', () => parent.dovrel], ['top', () => top.dovrel],
                               ['parent handler', () => parent.webkit.messageHandlers.dovrel]]) {
      try { const g = get(); results.push([name, g ? await note(name, () => g.call ? g.call('Record', ['frame-' + name, '']) : g.postMessage('x')) : 'absent']); }
      catch (e) { results.push([name, 'blocked']); }
    }
    try { const w = window.open('about:blank'); results.push(['open', w ? typeof w.dovrel : 'refused']); }
    catch (e) { results.push(['open', 'blocked']); }
    // A frame inside the frame.
    await new Promise(done => {
      const inner = document.createElement('iframe');
      inner.setAttribute('sandbox', 'allow-scripts');
      inner.srcdoc = '<script>const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dovrel;' +
        'const p = h ? h.postMessage(JSON.stringify({op:"Record",args:["nested",""]})).catch(()=>0) : Promise.resolve();' +
        'p.then(() => parent.postMessage({nested: typeof window.dovrel, posted: !!h}, "*"));<\\/script>';
      window.addEventListener('message', e => { if (e.data && 'nested' in e.data) { results.push(['nested', e.data]); done(); } });
      document.body.appendChild(inner);
    });
    parent.postMessage({ frameDone: true, results, posts: tries.filter(t => t === 'post').length + 1 }, '*');
  };
  run();
`;
window.addEventListener('message', (e) => {
  if (e.data && e.data.step) dovrel.call('Record', ['step ' + e.data.step, '']);
  if (e.data && e.data.frameDone) {
    dovrel.call('Record', ['done', JSON.stringify(e.data)]);
  }
});
dovrel.call('Record', ['top', '']).then((r) => {
  if (r && r.ok === true) {
    // Errors come back as the operation's text.
    dovrel.call('Fail', []).catch((t) => dovrel.call('Record', ['error:' + t, '']));
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.srcdoc = '<script>' + frameScript + '<\/script>';
    document.body.appendChild(f);
  }
});
</script></body></html>)HTML";

const EmbeddedFile kFiles[] = {{"index.html", kPage}};

TEST(Bridge, OnlyTheTopPageReachesTheOperations) {
  GtkSession& s = InProcessGtk();
  app::AppOptions o;
  const std::string h = s.home.path();
  o.paths.home = [h] { return h; };
  app::App application(std::move(o));
  std::mutex mu;
  std::vector<std::string> recorded;
  std::string report;
  application.operations().Register(
      "Record", {app::ArgType::String, app::ArgType::String}, [&](const app::Args& a) -> Result<std::string> {
        std::lock_guard lock(mu);
        recorded.push_back(a.String(0));
        if (a.String(0) == "done") report = a.String(1);
        return app::OpResult(json::Json{{"ok", true}});
      });
  application.operations().Register("Fail", {}, [](const app::Args&) -> Result<std::string> {
    return Fail("不行：原因");
  });

  shell::WindowOptions wo;
  wo.page = EmbeddedTree(kFiles);
  wo.ops = &application.operations();
  shell::AppWindow window(nullptr, std::move(wo));
  gtk_widget_show(GTK_WIDGET(window.window()));

  auto has = [&](const std::string& what) {
    std::lock_guard lock(mu);
    for (const auto& r : recorded) {
      if (r == what) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!(has("done") && has("error:不行：原因")) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  std::lock_guard lock(mu);
  std::vector<std::string> sorted;
  for (const auto& r : recorded) {
    if (!r.starts_with("step ")) sorted.push_back(r);
  }
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"done", "error:不行：原因", "top"}))
      << report << ::testing::PrintToString(recorded);
  RecordProperty("frame_report", report);
  auto r = json::Parse(report);
  ASSERT_TRUE(r.has_value()) << report;
  // The frame's direct posts all reached the handler and were refused there.
  EXPECT_GE(window.RefusedCalls(), (*r)["posts"].get<int>()) << report;
  EXPECT_GE((*r)["posts"].get<int>(), 5) << report;
  for (const auto& entry : (*r)["results"]) {
    const std::string name = entry[0].get<std::string>();
    const json::Json& outcome = entry[1];
    if (name == "own global") {
      EXPECT_EQ(outcome, "undefined");
    } else if (name == "nested") {
      EXPECT_EQ(outcome["nested"], "undefined");
    } else if (outcome.is_string()) {
      EXPECT_NE(outcome.get<std::string>(), "answered") << name;
    }
  }
}

// A window showing a page of the test's own; what the page passes to Record(name, text) is
// kept for the test to read.
class PageWindow {
 public:
  explicit PageWindow(std::string_view page, const std::function<void(app::Operations&)>& more = {},
                      const std::function<void(shell::WindowOptions&)>& tune = {})
      : page_(page) {
    GtkSession& s = InProcessGtk();
    app::AppOptions o;
    const std::string h = s.home.path();
    o.paths.home = [h] { return h; };
    app_ = std::make_unique<app::App>(std::move(o));
    app_->operations().Register("Record", {app::ArgType::String, app::ArgType::String},
                                [this](const app::Args& a) -> Result<std::string> {
                                  std::lock_guard lock(mu_);
                                  recorded_.emplace_back(a.String(0), a.String(1));
                                  return app::OpNone();
                                });
    if (more) more(app_->operations());
    files_[0] = {"index.html", page_};
    shell::WindowOptions wo;
    wo.page = EmbeddedTree(files_);
    wo.ops = &app_->operations();
    wo.openExternal = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    };
    wo.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logged_.push_back(line);
    };
    if (tune) tune(wo);
    window_ = std::make_unique<shell::AppWindow>(nullptr, std::move(wo));
    gtk_widget_show(GTK_WIDGET(window_->window()));
  }

  // The texts recorded under name so far.
  std::vector<std::string> Texts(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, t] : recorded_) {
      if (n == name) out.push_back(t);
    }
    return out;
  }
  // Turns the main loop until at least count texts are recorded under name; those texts.
  std::vector<std::string> Await(const std::string& name, size_t count = 1, std::chrono::seconds limit = 180s) {
    Spin([&] { return Texts(name).size() >= count; }, limit);
    return Texts(name);
  }

  // The web addresses the page handed to the browser.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // The lines the window gave for app.log.
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  WebKitWebView* View() const { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_->window()))); }
  shell::AppWindow& Window() const { return *window_; }

 private:
  std::string page_;
  EmbeddedFile files_[1];
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> recorded_;
  std::vector<std::string> opened_;
  std::vector<std::string> logged_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<shell::AppWindow> window_;  // before the App it calls into goes
};

int ThreadsOfThisProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A hosted app can make the page ask for one slow action as often as it likes. Each call
// used to get a thread of its own, all running at once; now a few run, a few wait, the rest
// are refused at once, and the page's other calls still get through.
TEST(Bridge, AFloodOfOneSlowCallNeitherTakesAThreadEachNorStarvesTheOthers) {
  constexpr std::string_view kFlood = R"HTML(<!doctype html><meta charset="utf-8"><script>
dovrel.call('Record', ['start', '']).then(() => {
  const all = [];
  let refused = 0;
  for (let i = 0; i < 400; i++) {
    all.push(dovrel.call('Hold', []).then(() => 'held', (e) => {
      if (++refused === 1) dovrel.call('Record', ['first refusal', String(e)]);
      return 'refused';
    }));
  }
  dovrel.call('Record', ['meanwhile', '']);
  Promise.all(all).then((r) => dovrel.call('Record', ['held', String(r.filter((x) => x === 'held').length)]));
});
</script>)HTML";
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, mostInside = 0, ran = 0;
  const int threadsBefore = ThreadsOfThisProcess();
  PageWindow w(kFlood, [&](app::Operations& ops) {
    ops.Register("Hold", {}, [&](const app::Args&) -> Result<std::string> {
      std::unique_lock lock(mu);
      ++ran;
      mostInside = std::max(mostInside, ++inside);
      cv.wait_for(lock, 180s, [&] { return open; });
      --inside;
      return app::OpNone();
    });
  });
  // Whatever happens below, the held calls end before the window waits for them.
  auto release = [&] {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  };
  std::unique_ptr<void, std::function<void(void*)>> releaseOnExit(&open, [&](void*) { release(); });

  const auto refusal = w.Await("first refusal", 1, 30s);
  ASSERT_EQ(refusal.size(), 1u) << "no call was refused";
  EXPECT_EQ(refusal[0], "同一個操作進行中的呼叫太多，請稍後再試");
  EXPECT_EQ(w.Await("meanwhile").size(), 1u);
  int held = 0;
  {
    std::lock_guard lock(mu);
    held = mostInside;
  }
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 8);
  EXPECT_LT(ThreadsOfThisProcess() - threadsBefore, 100);

  release();
  const auto settled = w.Await("held");
  ASSERT_EQ(settled.size(), 1u);
  std::lock_guard lock(mu);
  // The calls that waited their turn ran once the first ones ended; none ran twice.
  EXPECT_EQ(settled[0], std::to_string(ran));
  EXPECT_GT(ran, held);
  EXPECT_LT(ran, 400);
}

// A call's text is refused by its size before anything reads it, with a text that says why;
// the bridge goes on working.
TEST(Bridge, AnOversizedCallIsRefusedAndTheBridgeGoesOn) {
  constexpr std::string_view kHuge = R"HTML(<!doctype html><meta charset="utf-8"><script>
dovrel.call('Record', ['huge', 'x'.repeat(17 * 1024 * 1024)])
  .then(() => 'answered', (e) => String(e))
  .then((outcome) => dovrel.call('Record', ['outcome', outcome]));
</script>)HTML";
  PageWindow w(kHuge);
  const auto outcome = w.Await("outcome");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0], "這個呼叫的內容太大");
  EXPECT_TRUE(w.Texts("huge").empty());
}

// The main frame shows our page and nothing else: the navigations the policy lets inner
// frames make (inline documents) bring the main frame straight back to the page.
TEST(Bridge, TheMainFrameComesBackToThePage) {
  constexpr std::string_view kLeaving = R"HTML(<!doctype html><meta charset="utf-8"><script>
const ways = [
  () => { location = 'about:blank'; },
  () => { const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=about:blank'; document.head.appendChild(m); },
  () => { location = 'about:srcdoc'; },
];
const n = Number(sessionStorage.getItem('n') || 0);
sessionStorage.setItem('n', String(n + 1));
dovrel.call('Record', ['load', location.href]).then(() => { if (n < ways.length) setTimeout(ways[n], 50); });
</script>)HTML";
  PageWindow w(kLeaving);
  const auto loads = w.Await("load", 4);
  EXPECT_EQ(loads, std::vector<std::string>(4, std::string(shell::kPageURL)));
  EXPECT_STREQ(webkit_web_view_get_uri(w.View()), std::string(shell::kPageURL).c_str());
}

// The page's web process may die (a crash, or a hosted app that eats all its memory); the
// window then loads the page again instead of staying blank.
TEST(Bridge, APageWhoseWebProcessDiesIsLoadedAgain) {
  constexpr std::string_view kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
dovrel.call('Record', ['load', String(performance.timeOrigin)]);
</script>)HTML";
  auto webProcesses = [] {
    std::set<pid_t> out;
    for (const auto& c : testing::ChildrenOf(getpid())) {
      if (c.cmdline.find("WebKitWebProcess") != std::string::npos) out.insert(c.pid);
    }
    return out;
  };
  const auto before = webProcesses();
  PageWindow w(kPage);
  ASSERT_EQ(w.Await("load").size(), 1u);
  int killed = 0;
  for (pid_t p : webProcesses()) {
    if (!before.contains(p)) killed += kill(p, SIGKILL) == 0;
  }
  ASSERT_GE(killed, 1);
  const auto loads = w.Await("load", 2);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_NE(loads[0], loads[1]);
}

// Runs a script in the page; what it gives, as text ("" when it fails).
std::string Eval(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string text;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* r, gpointer d) {
        std::unique_ptr<std::shared_ptr<Out>> o(static_cast<std::shared_ptr<Out>*>(d));
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr)) {
          char* t = jsc_value_to_string(value);
          (*o)->text = t ? t : "";
          g_free(t);
          g_object_unref(value);
        }
        (*o)->done = true;
      },
      new std::shared_ptr<Out>(out));
  Spin([&] { return out->done; }, 180s);
  return out->text;
}

// Turns the main loop until the script gives want; whether it did.
bool AwaitEval(WebKitWebView* view, const std::string& script, const std::string& want) {
  return Spin([&] { return Eval(view, script) == want; }, 180s);
}

std::set<pid_t> WebProcesses() {
  std::set<pid_t> out;
  for (const auto& c : testing::ChildrenOf(getpid())) {
    if (c.cmdline.find("WebKitWebProcess") != std::string::npos) out.insert(c.pid);
  }
  return out;
}

// The app's own page, as the app serves it, over a fake application object: one account
// with one app, whose own page is uiHtml. Counts the page's finished loads and keeps the
// actions the app's page asks for.
class RealPage {
 public:
  // The watch's limit here, unless a test gives another.
  static constexpr auto kWaitingLimit = 5s;

  explicit RealPage(const std::string& uiHtml, std::chrono::milliseconds limit = kWaitingLimit)
      : before_(WebProcesses()),
        w_("",
           [this, uiHtml](app::Operations& ops) {
             ops.Register("GetState", {}, [](const app::Args&) -> Result<std::string> {
               json::Json account{{"name", "甲庫"}, {"host", "api.kb.example"}, {"folders", json::Json::array()}};
               return app::OpResult(json::Json{{"version", "0.0.0"}, {"statusBig", "看守中"}, {"statusSub", ""},
                                               {"accounts", json::Json::array({account})}});
             });
             ops.Register("ListApps", {app::ArgType::Int}, [](const app::Args&) -> Result<std::string> {
               json::Json tile{{"id", "board"}, {"name", "Board"}, {"icon", "B"}, {"hasUi", true}};
               return app::OpResult(json::Json{{"accIdx", 0}, {"apps", json::Json::array({tile})}, {"error", ""}});
             });
             ops.Register("GetApp", {app::ArgType::Int, app::ArgType::String},
                          [uiHtml](const app::Args&) -> Result<std::string> {
                            return app::OpResult(json::Json{{"id", "board"}, {"name", "Board"}, {"hasUi", true},
                                                            {"uiHtml", uiHtml}, {"error", ""}});
                          });
             ops.Register("RunAppAction",
                          {app::ArgType::Int, app::ArgType::String, app::ArgType::String, app::ArgType::String},
                          [this](const app::Args& a) -> Result<std::string> {
                            std::lock_guard lock(actionsMu_);
                            actions_.push_back(a.String(2));
                            payloads_.push_back(a.String(3));
                            return std::string("{}");
                          });
           },
           [limit](shell::WindowOptions& o) {
             o.page = embedded::frontend();
             o.unresponsiveLimit = limit;
           }) {
    g_signal_connect(w_.View(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
                     }),
                     &loads_);
  }

  // A page that still loops must not outlive the test, burning a core.
  ~RealPage() {
    for (pid_t pid : OwnWebProcesses()) kill(pid, SIGKILL);
  }

  PageWindow& Window() { return w_; }
  WebKitWebView* View() { return w_.View(); }
  int Loads() const { return loads_; }
  // The actions the app's page asked for so far.
  std::vector<std::string> Actions() {
    std::lock_guard lock(actionsMu_);
    return actions_;
  }
  // The payload of the first action named name, "" while there is none.
  std::string Payload(const std::string& name) {
    std::lock_guard lock(actionsMu_);
    for (size_t i = 0; i < actions_.size(); ++i) {
      if (actions_[i] == name) return payloads_[i];
    }
    return "";
  }
  bool Asked(const std::string& name) {
    std::lock_guard lock(actionsMu_);
    return std::find(actions_.begin(), actions_.end(), name) != actions_.end();
  }
  // Gives the window the keyboard, as a user does by clicking it.
  bool Focus() {
    GtkWindow* win = w_.Window().window();
    gtk_window_move(win, 0, 0);
    if (!Spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)) != FALSE; })) return false;
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win)));
    InProcessGtk().x.Run("xdotool mousemove 300 300 windowfocus " + std::to_string(xid));
    return Spin([&] { return gtk_window_has_toplevel_focus(win) != FALSE; });
  }
  // Clicks the page at (x, y) of the web view, as the user does.
  void ClickAt(int x, int y) {
    GtkWidget* top = GTK_WIDGET(w_.Window().window());
    int vx = 0, vy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(View()), top, 0, 0, &vx, &vy);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    InProcessGtk().x.Run(fmt::format("xdotool mousemove {} {} click 1", ox + vx + x, oy + vy + y));
  }
  // The web processes this window started.
  std::set<pid_t> OwnWebProcesses() const {
    std::set<pid_t> out;
    for (pid_t p : WebProcesses()) {
      if (!before_.contains(p)) out.insert(p);
    }
    return out;
  }
  // Clicks what selector finds, once the page shows it.
  bool Click(const std::string& selector) {
    const std::string find = "document.querySelector(" + json::Json(selector).dump() + ")";
    return AwaitEval(View(), "String(!!" + find + ")", "true") && Eval(View(), find + ".click(); 'ok'") == "ok";
  }
  // Clicks the navigation item labelled label.
  bool Nav(const std::string& label) {
    const std::string find = "[...document.querySelectorAll('#nav .nav-item')].find((b) => b.innerText.includes(" +
                             json::Json(label).dump() + "))";
    return AwaitEval(View(), "String(!!" + find + ")", "true") && Eval(View(), find + ".click(); 'ok'") == "ok";
  }

 private:
  std::set<pid_t> before_;
  std::mutex actionsMu_;
  std::vector<std::string> actions_;
  std::vector<std::string> payloads_;
  PageWindow w_;
  int loads_ = 0;
};

// A web process may stall (a machine that swaps, here one stopped with SIGSTOP for longer
// than the window ever waits) while the user types into the page: an account's address,
// e-mail and password half entered in the connect dialog. Our own page never loops, so the
// stall is sat out: the window neither ends the process nor loads the page again, and the
// text is still there afterwards, what was typed during the stall included. Also after an
// app's own page was shown and left again.
TEST(Bridge, AStalledWebProcessKeepsWhatWasTypedIntoThePage) {
  // Longer than a hosted page may keep the window waiting before its process is ended (the
  // limit, judged about once a second); WebKit's own judgement of a process that does not
  // take its keys comes after 3 s.
  constexpr auto kStall = RealPage::kWaitingLimit + 2s;
  for (const bool visitAppFirst : {false, true}) {
    SCOPED_TRACE(visitAppFirst ? "after an app page was shown" : "no app page shown");
    RealPage p("<p>quiet</p>");
    if (visitAppFirst) {
      ASSERT_TRUE(p.Click(".app-cell"));
      ASSERT_TRUE(AwaitEval(p.View(), "String(!!document.querySelector('iframe.app-frame'))", "true"));
      ASSERT_TRUE(p.Click("[data-act=apps-back]"));
    }
    ASSERT_TRUE(p.Nav("首頁"));
    ASSERT_TRUE(p.Click("[data-act=connect]"));
    ASSERT_TRUE(AwaitEval(p.View(), "document.activeElement.name", "url"));
    const std::string origin = Eval(p.View(), "String(performance.timeOrigin)");

    GtkWindow* win = p.Window().Window().window();
    gtk_window_move(win, 0, 0);
    ASSERT_TRUE(Spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)) != FALSE; }));
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win)));
    const testing::XSession& x = InProcessGtk().x;
    x.Run("xdotool mousemove 300 300 windowfocus " + std::to_string(xid));
    ASSERT_TRUE(Spin([&] { return gtk_window_has_toplevel_focus(win) != FALSE; }));
    x.Run("xdotool type --delay 5 https://api.kb.example");
    x.Run("xdotool key Tab type --delay 5 me@kb.example");
    x.Run("xdotool key Tab type --delay 5 pass");
    const std::string fields =
        "['url', 'email', 'password'].map((n) => document.querySelector(`#sheet input[name=${n}]`).value).join(' ')";
    ASSERT_TRUE(AwaitEval(p.View(), fields, "https://api.kb.example me@kb.example pass"));

    const auto stopped = p.OwnWebProcesses();
    ASSERT_FALSE(stopped.empty());
    for (pid_t pid : stopped) kill(pid, SIGSTOP);
    const auto stoppedAt = std::chrono::steady_clock::now();
    // The user goes on typing into the stalled page. The stall is the machine's and lasts
    // its time; it ends early only when the window gives up on the page.
    x.Run("xdotool type --delay 5 word");
    Spin([&] { return !p.Window().Logged().empty() || std::chrono::steady_clock::now() - stoppedAt >= kStall; },
         kStall + 10s);
    for (pid_t pid : stopped) kill(pid, SIGCONT);

    // Either the typing shows up, or the page was loaded again and it is gone.
    std::string shown;
    Spin(
        [&] {
          shown = p.Loads() > 1 ? "" : Eval(p.View(), fields);
          return p.Loads() > 1 || shown == "https://api.kb.example me@kb.example password";
        },
        180s);
    EXPECT_EQ(shown, "https://api.kb.example me@kb.example password");
    EXPECT_EQ(p.Loads(), 1);
    EXPECT_EQ(Eval(p.View(), "String(performance.timeOrigin)"), origin);
    EXPECT_EQ(p.Window().Logged(), std::vector<std::string>{});
  }
}

// CPU seconds used so far by this process and WebKit's processes it started, those already
// gone included.
double AppCpuSeconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  rusage self{}, gone{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &gone);
  double used = seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(gone.ru_utime) + seconds(gone.ru_stime);
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& c : testing::ChildrenOf(getpid())) {
    if (c.cmdline.find("WebKit") == std::string::npos) continue;
    std::ifstream in("/proc/" + std::to_string(c.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t shut = stat.rfind(')');
    if (shut == std::string::npos) continue;
    std::istringstream fields(stat.substr(shut + 2));
    std::string f;
    double ticks = 0;
    for (int i = 0; i <= 12 && fields >> f; ++i) {
      if (i >= 11) ticks += std::stod(f);
    }
    used += ticks / tick;
  }
  return used;
}

// An app's page as the watchdog's cases write it. Busy pages wait for the user to type
// "typed-KEEP-123" into them, then work as work() says and, once done (and after a second
// at rest, so the window's last question about it is answered), tell what the field holds.
std::string TypedPage(const std::string& work) {
  return R"(<input id="t" style="width:320px;height:32px;font-size:16px;box-sizing:border-box">
<script>
const t = document.getElementById('t');
const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} };
const done = () => setTimeout(() => dovrelApp.action('settled', { typed: t.value }), 1000);
let started = false;
t.addEventListener('input', () => {
  if (started || t.value !== 'typed-KEEP-123') return;
  started = true;
  dovrelApp.action('started', {});
  setTimeout(work, 100);
});
)" + work + R"(
t.addEventListener('focus', () => dovrelApp.action('focused', {}));
dovrelApp.action('ready', {});
</script>)";
}

// Busy for busyMs, then at rest for restMs, over and over for runMs by the page's own clock.
std::string Bursts(int busyMs, int restMs, int runMs) {
  return TypedPage(fmt::format(R"(function work() {{
  const start = performance.now();
  (function burst() {{
    busy({});
    if (performance.now() - start >= {}) done();
    else setTimeout(burst, {});
  }})();
}})",
                               busyMs, runMs, restMs));
}

// What a window manager does to the window it minimises; without _NET_WM_STATE_HIDDEN (none
// runs here) GDK takes the unmap as the window being minimised.
void Minimise(shell::AppWindow& w) {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w.window())));
  InProcessGtk().x.Run("xdotool windowunmap " + std::to_string(xid));
}

// Where the window goes once the app's page shows: nowhere, closed to the status area, or
// minimised.
enum class Away { kNo, kClosed, kMinimised };

struct Story {
  std::string name;
  std::string uiHtml;
  std::chrono::milliseconds limit = RealPage::kWaitingLimit;
  Away away = Away::kNo;
  // On screen: what app.log says of the page ended; "": it is left alone. A hidden page is
  // always ended, by one of the rules of kHiddenEnds.
  std::string ended;
};

void PrintTo(const Story& story, std::ostream* out) { *out << story.name; }

// The rules that end a page while the window is hidden, for the limit of 5 s: what app.log
// says, and the readings of the process's CPU time (the first when the window hid, then one
// every 2.5 s) by which that rule has ended a page that crosses it at once. Which one ends a
// page depends on the share of a core its process gets: on a machine busy several times over,
// a page that would use a whole core gets less than a quarter of one, and is ended by the
// rule over the longer span instead; so a story of the hidden window judges the page by the
// rule that ended it.
struct HiddenEnd {
  std::string logged;
  int readings;
};
const HiddenEnd kHiddenEnds[] = {
    {"App「Board」的頁面在視窗縮到最小或關起來時 5 秒裡仍用掉超過四分之一個處理器核心，已結束它並重新載入頁面", 5},
    {"App「Board」的頁面在視窗縮到最小或關起來時 30 秒裡平均用掉超過二十分之一個處理器核心，已結束它並重新載入頁面", 15},
};

// The figures hold for the limit of 5 s these tests mostly use: judged over 30 s.
std::vector<Story> Stories() {
  const std::string loop = "<script>for (;;) {}</script>";
  return {
      {"NeverYields", loop, RealPage::kWaitingLimit, Away::kNo, "App「Board」的頁面讓視窗等了 5 秒沒有回應，已結束它並重新載入頁面"},
      // Hidden, a whole core when the machine has one to give: ended over the limit.
      {"NeverYieldsWhileTheWindowIsHidden", loop, RealPage::kWaitingLimit, Away::kClosed, ""},
      {"NeverYieldsWhileTheWindowIsMinimised", loop, RealPage::kWaitingLimit, Away::kMinimised, ""},
      // Quiet while anyone looks; hidden, busy 0.6 s of every turn of its timer (which WebKit
      // slows to a second in a hidden page): ended over the limit on a quiet machine.
      {"BusyOnlyWhileTheWindowIsHidden", R"(<script>
(function turn() {
  if (document.hidden) {
    const end = performance.now() + 600;
    while (performance.now() < end) {}
  }
  setTimeout(turn, 400);
})();
</script>)",
       RealPage::kWaitingLimit, Away::kClosed, ""},
      // Hidden, busy a fifth of every second, below the quarter of a core a limit allows but
      // far above what a page at rest costs: ended once the judged span has passed. Each turn
      // also does a fixed amount of work (about 0.15 s of a core of today's machines), so a
      // machine too busy to give the page its fifth still sees it cost more than a page at
      // rest; a much slower machine may see a quarter of a core and end it over the limit.
      {"BusyAFifthOfEverySecondWhileTheWindowIsHidden", R"(<script>
let x = 1;
setInterval(() => {
  const end = performance.now() + 200;
  for (let i = 0; i < 60e6; i++) x = (x * 48271 + 11) | 0;
  while (performance.now() < end) {}
}, 1000);
</script>)",
       RealPage::kWaitingLimit, Away::kClosed, ""},
      // Every click waits for up to 4 s, nearly all the time.
      {"BusyInRunsOf4sYieldingOnlyForAMoment", R"(<script>
(function run() {
  const end = performance.now() + 4000;
  while (performance.now() < end) {}
  setTimeout(run, 20);
})();
</script>)",
       RealPage::kWaitingLimit, Away::kNo, "App「Board」的頁面最近 30 秒裡超過五分之四的時間讓視窗等著，已結束它並重新載入頁面"},
      {"BusyOnceFor3s", TypedPage("function work() { busy(3000); done(); }"), RealPage::kWaitingLimit, Away::kNo, ""},
      // The figures of the default limit, 10 s: each run stays below it, and the two cover
      // most of 21 s but not of the minute judged.
      {"Busy9sTwice12sApart", TypedPage("function work() { busy(9000); setTimeout(() => { busy(9000); done(); }, 3000); }"),
       10s, Away::kNo, ""},
      // Busy 70 % and 50 % of the time: a click waits a second or two at most, and some
      // find the page free.
      {"BusyIn1sBurstsAt70Percent", Bursts(1000, 430, 40000), RealPage::kWaitingLimit, Away::kNo, ""},
      {"BusyIn2sBurstsAt50Percent", Bursts(2000, 2000, 40000), RealPage::kWaitingLimit, Away::kNo, ""},
      {"BusyIn2sBurstsAt70Percent", Bursts(2000, 860, 40000), RealPage::kWaitingLimit, Away::kNo, ""},
      // Busy all the time, and every click answered within a third of a second.
      {"WorkingIn300msSlicesForAMinute", Bursts(300, 0, 60000), RealPage::kWaitingLimit, Away::kNo, ""},
  };
}

// A hosted app's page runs in the page's own web process: while it works, the whole window
// waits, clicks on home and back included. The window ends a page that keeps it waiting for
// the limit without a break, or most of the time over a span of several limits, and one that
// keeps using the processor while the window is hidden (where nobody waits, but it costs all
// the same); it loads the page anew at the apps view, which says which app was ended, and
// app.log says why. A page that is slow but answers, however long it works, is left alone
// with what the user typed into it. Nobody touches the window while a page is judged: a user
// who only moves the mouse and clicks gets the window back all the same.
class HostedPage : public ::testing::TestWithParam<Story> {};

TEST_P(HostedPage, IsEndedWhenItKeepsTheWindowWaitingAndLeftAloneWhenSlow) {
  const Story& story = GetParam();
  RealPage p(story.uiHtml, story.limit);
  shell::AppWindow& w = p.Window().Window();
  ASSERT_TRUE(p.Click(".app-cell"));
  const bool hidden = story.away != Away::kNo;
  if (!hidden && story.ended.empty()) {
    ASSERT_TRUE(Spin([&] { return p.Asked("ready"); }, 180s)) << "the app's page never ran";
    ASSERT_TRUE(p.Focus());
    const std::string frame = Eval(p.View(),
        "(() => { const r = document.querySelector('iframe.app-frame').getBoundingClientRect();"
        " return Math.round(r.left) + ' ' + Math.round(r.top); })()");
    int fx = 0, fy = 0;
    ASSERT_EQ(std::sscanf(frame.c_str(), "%d %d", &fx, &fy), 2) << frame;
    p.ClickAt(fx + 100, fy + 50);  // the field, inside the frame's margin
    ASSERT_TRUE(Spin([&] { return p.Asked("focused"); }, 60s)) << "the click never reached the app's field";
    InProcessGtk().x.Run("xdotool type --delay 5 typed-KEEP-123");
    ASSERT_TRUE(Spin([&] { return p.Asked("started") || p.Loads() >= 2; }, 60s)) << "the typing never reached the app";
    ASSERT_TRUE(Spin([&] { return p.Asked("settled") || p.Loads() >= 2; }, 300s));
    // The window's next question after the page settled is answered, and so judged.
    const int asked = w.ProbesSent();
    ASSERT_TRUE(Spin([&] { return w.ProbesSent() >= asked + 2 || p.Loads() >= 2; }, 60s));
    EXPECT_EQ(p.Loads(), 1);
    EXPECT_EQ(p.Payload("settled"), R"({"typed":"typed-KEEP-123"})");
    EXPECT_EQ(Eval(p.View(), "String(!!document.querySelector('iframe.app-frame'))"), "true");
    EXPECT_EQ(p.Window().Logged(), std::vector<std::string>{});
    return;
  }
  if (hidden) {
    // Once the page said an app's page shows, the app's page runs.
    ASSERT_TRUE(Spin([&] { return w.Probing(); }, 180s));
    const double before = AppCpuSeconds();
    const auto hiddenAt = std::chrono::steady_clock::now();
    if (story.away == Away::kClosed) {
      w.Hide();
    } else {
      Minimise(w);
    }
    ASSERT_TRUE(Spin([&] { return p.Loads() >= 2; }, 180s)) << "the page was never ended";
    ASSERT_TRUE(Spin([&] { return !p.Window().Logged().empty(); }, 60s)) << "no line says why";
    const std::string why = p.Window().Logged().front();
    const auto by = std::find_if(std::begin(kHiddenEnds), std::end(kHiddenEnds),
                                 [&](const HiddenEnd& e) { return e.logged == why; });
    ASSERT_NE(by, std::end(kHiddenEnds)) << why;
    EXPECT_LE(w.CpuReadings(), by->readings) << why;
    RecordProperty("ended_by", why);
    RecordProperty("cpu_readings_until_ended", w.CpuReadings());
    // A minute hidden costs what a quiet window does, and the end of a page.
    Spin([&] { return std::chrono::steady_clock::now() - hiddenAt >= 60s; }, 120s);
    const double used = AppCpuSeconds() - before;
    RecordProperty("cpu_seconds_in_the_hidden_minute", fmt::format("{:.1f}", used));
    EXPECT_LT(used, 15.0);
    EXPECT_EQ(p.Loads(), 2);
    w.ShowWindow();
  } else {
    ASSERT_TRUE(Spin([&] { return p.Loads() >= 2; }, 180s)) << "the page was never ended";
  }
  ASSERT_TRUE(AwaitEval(p.View(), "String(!!document.querySelector('.app-cell'))", "true"));
  EXPECT_EQ(Eval(p.View(), "String(!!document.querySelector('iframe.app-frame'))"), "false");
  EXPECT_EQ(p.Loads(), 2);
  const std::vector<std::string> logged = p.Window().Logged();
  if (hidden) {
    EXPECT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  } else {
    EXPECT_EQ(logged, std::vector<std::string>{story.ended});
  }
  // Where the app's page was, the apps view says which app was ended, and why: a page off screen
  // had not stopped answering, and is not said to have; nor is a minimised window said to have
  // been closed.
  EXPECT_EQ(Eval(p.View(), "document.querySelector('.card.stopped h3').innerText"),
            hidden ? "「Board」在視窗縮到最小或關起來時一直佔用處理器，已重新載入" : "「Board」停止回應，已重新載入");
  EXPECT_TRUE(Eval(p.View(), "document.querySelector('.card.stopped p').innerText")
                  .starts_with(hidden ? "視窗縮到最小或關起來的時候，它的頁面還一直佔著處理器" : "它的頁面一直沒有回應"));
}

INSTANTIATE_TEST_SUITE_P(Bridge, HostedPage, ::testing::ValuesIn(Stories()),
                         [](const ::testing::TestParamInfo<Story>& info) { return info.param.name; });

// A window hidden (closed while the status item can bring it back) or minimised keeps nobody
// waiting: while it is off screen the watchdog asks the web process nothing, even with an
// app's page open, only reads what the process costs, which for a quiet page (the ordinary
// work of a web process) ends nothing; the moment the window is shown again it asks at once.
TEST(Bridge, TheWatchdogRestsWhileTheWindowIsOffScreen) {
  struct Way {
    const char* name;
    std::function<void(shell::AppWindow&)> leave;
  };
  const Way ways[] = {
      {"hidden", [](shell::AppWindow& w) { w.Hide(); }},
      {"minimised", Minimise},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    RealPage p("<p>quiet</p>");
    shell::AppWindow& w = p.Window().Window();
    EXPECT_FALSE(w.Probing());
    ASSERT_TRUE(p.Click(".app-cell"));
    ASSERT_TRUE(Spin([&] { return w.Probing(); }, 180s)) << "no question while the app's page shows";

    way.leave(w);
    EXPECT_TRUE(Spin([&] { return !w.Probing(); })) << "still asking with the window off screen";
    const int asked = w.ProbesSent();
    // Over one and a half limits off screen.
    EXPECT_TRUE(Spin([&] { return w.CpuReadings() >= 4; }, 60s));
    EXPECT_EQ(w.ProbesSent(), asked);
    EXPECT_EQ(p.Loads(), 1);
    w.ShowWindow();
    ASSERT_TRUE(Spin([&] { return w.Probing(); }));
    EXPECT_GT(w.ProbesSent(), asked);
    EXPECT_EQ(p.Loads(), 1);
  }
}

// A hosted app's page is clicked once; its handler and the timers it starts (which share the
// click's gesture for a second) try to open the browser fifty times. One page opens.
TEST(Bridge, OneClickInAHostedAppOpensTheBrowserOnce) {
  constexpr std::string_view kPage = R"HTML(<!doctype html><meta charset="utf-8"><body style="margin:0"><script>
addEventListener('message', (e) => dovrel.call('Record', [String(e.data), '']));
const f = document.createElement('iframe');
f.setAttribute('sandbox', 'allow-scripts');
f.style = 'width:100vw;height:100vh;border:0;display:block';
f.srcdoc = '<body style="margin:0"><button id=b style="width:100vw;height:100vh">open</button><script>' +
  'document.getElementById("b").onclick = () => {' +
  '  parent.postMessage("clicked", "*");' +
  '  location = "https://example.com/now";' +
  '  for (let i = 0; i < 49; i++) setTimeout(() => { location = "https://example.com/" + i; if (i === 48) parent.postMessage("done", "*"); }, 10 * i);' +
  '};' +
  'parent.postMessage("ready", "*");<\/script>';
document.body.appendChild(f);
</script>)HTML";
  PageWindow w(kPage);
  gtk_window_move(w.Window().window(), 0, 0);
  ASSERT_EQ(w.Await("ready").size(), 1u);
  ASSERT_TRUE(Spin([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.Window().window())) != FALSE; }));
  InProcessGtk().x.Run("xdotool mousemove 100 100 click 1");
  ASSERT_EQ(w.Await("clicked", 1, 20s).size(), 1u);
  ASSERT_EQ(w.Await("done").size(), 1u);
  Spin([] { return false; }, 200ms);  // the last navigation's decision
  const auto opened = w.Opened();
  ASSERT_EQ(opened.size(), 1u) << ::testing::PrintToString(opened);
  EXPECT_TRUE(opened[0].starts_with("https://example.com/")) << opened[0];
}

// The web view's own downloads (its context menu offers one for any link a hosted app shows,
// and starts it as this call does) never fetch a file into the home folder.
TEST(Bridge, TheWebViewDownloadsNothing) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  httplib::Server server;
  server.Get("/tool.desktop", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[Desktop Entry]\nExec=true\n", "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, serving};

  PageWindow w(R"(<!doctype html><script>dovrel.call('Record', ['load', ''])</script>)");
  ASSERT_EQ(w.Await("load").size(), 1u);
  struct Outcome {
    bool ended = false;
    std::string failure;
  } outcome;
  WebKitDownload* download =
      webkit_web_view_download_uri(w.View(), ("http://127.0.0.1:" + std::to_string(port) + "/tool.desktop").c_str());
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer o) {
                     static_cast<Outcome*>(o)->failure = e->message;
                   }),
                   &outcome);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer o) {
                     static_cast<Outcome*>(o)->ended = true;
                   }),
                   &outcome);
  Spin([&] { return outcome.ended; }, 30s);
  g_object_unref(download);
  EXPECT_TRUE(outcome.ended);
  EXPECT_FALSE(outcome.failure.empty());
  for (const auto& e : std::filesystem::recursive_directory_iterator(InProcessGtk().home.path())) {
    EXPECT_EQ(e.path().filename().string().find("tool"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace dovrel::shelltest
