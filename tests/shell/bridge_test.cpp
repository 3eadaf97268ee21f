// The bridge in the real web view: only the top-level embedded page reaches the operations
// table. A sandboxed inner frame tries every way we know to call it; the table records
// nothing from it, and the native side sees (and refuses) the frame's direct posts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell/window.h"
#include "base/json.h"
#include "gtk_session.h"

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
  const auto deadline = std::chrono::steady_clock::now() + 60s;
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

}  // namespace
}  // namespace dovrel::shelltest
