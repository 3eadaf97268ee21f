#include "app/shell/window.h"

#include <gdk/gdkx.h>
// Xlib names a type with a macro that would rename ours.
#undef Status
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "app/shell/icon.h"
#include "app/shell/main_thread.h"
#include "app/shell/watchdog.h"
#include "base/json.h"
#include "base/random.h"

namespace dovrel::shell {

namespace {

constexpr std::string_view kHandlerName = "dovrel";
constexpr std::string_view kPageOrigin = "dovrel://app/";
constexpr const char* kRefused = "這個呼叫不被允許";
constexpr const char* kTooBig = "這個呼叫的內容太大";
constexpr const char* kBusy = "同一個操作進行中的呼叫太多，請稍後再試";
// A call's text, counted as the page counts it (UTF-16 units). Far above anything the page
// sends; it bounds the copy and parse a message costs before anything else is known of it.
constexpr double kMaxCallLength = 16 * 1024 * 1024;
// Calls run on at most kWorkers threads, and at most kMaxSameOp calls of one operation run at
// once while up to kMaxWaiting more of it wait their turn without a thread; beyond that a
// call is refused at once. So a flood of one slow call (a hosted app asking for actions
// through the page) costs neither a thread per call nor the threads every other call needs,
// while a burst of quick calls still waits rather than fails.
constexpr int kWorkers = 32;
constexpr int kMaxSameOp = 4;
constexpr size_t kMaxWaiting = 64;
// After a link went to the browser, others within this time do not (the gesture a click
// lends its timers lasts a second; the rest is margin).
constexpr gint64 kExternalPause = 2 * G_TIME_SPAN_SECOND;
// The watch over a hosted page (the rule is in watchdog.h). On screen, a moment is drawn about
// once a second, anew each time: a page whose work repeats every second could otherwise leave
// free just the moments a fixed timer picks, and never be seen keeping anyone waiting.
constexpr gint32 kProbeAfterMinMs = 500;
constexpr gint32 kProbeAfterMaxMs = 1500;
// The page's word that it now shows a hosted app's page, or no longer does: these two calls,
// whole, are the only ones the window answers itself.
constexpr std::string_view kHostingWord = R"("HostingAppPage","args":[)";
// The word names the app; anything longer is no word of our page's.
constexpr size_t kMaxHostingWord = 2048;

// The bridge as the top frame sees it. Everything it needs is captured before any page
// script runs, so a page script that later replaces postMessage or JSON.stringify learns
// nothing of the secret. The message starts with the secret and the operation's name in a
// fixed form, joined by hand rather than by stringify (which a page's toJSON could reshape),
// so the native side can refuse a stranger's message before parsing any of it.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.dovrel;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var secret = '@SECRET@';
  var text = function (e) { return typeof e === 'string' ? e : (e && e.message) || String(e); };
  var call = function (op, args) {
    var body;
    try {
      body = '{"secret":"' + secret + '","op":' + stringify(String(op)) + ',"args":' +
             stringify(args === undefined || args === null ? [] : args) + '}';
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(body).then(function (r) {
      try { return parse(r); } catch (e) { throw text(e); }
    }, function (e) { throw text(e); });
  };
  Object.defineProperty(window, 'dovrel', {
    value: Object.freeze({ call: call }), enumerable: false, configurable: false, writable: false
  });
})();)JS";

std::string_view ContentType(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The length of a script string, read without converting it.
double ScriptLength(JSCValue* text) {
  JSCValue* length = jsc_value_object_get_property(text, "length");
  const double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  if (length) g_object_unref(length);
  return n;
}

// One call on its way through a worker thread and back.
struct Job {
  AppWindow::Bridge* bridge;
  std::string body;                 // the page's message, its secret already checked
  WebKitScriptMessageReply* reply;  // owned
  JSCContext* context;              // owned
  json::Json args;                  // read from body on the worker
};

// Sends a call's outcome to its promise and ends the job; from any thread.
void Answer(Job* job, Result<std::string> result) {
  PostToMain([job, result = std::move(result)] {
    if (result) {
      // The JSON text itself, parsed by the page's side of the bridge: building the value
      // here would make a JavaScript object graph in this process only to copy it across.
      JSCValue* v = jsc_value_new_string(job->context, result->c_str());
      webkit_script_message_reply_return_value(job->reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(job->reply, result.error().text().c_str());
    }
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->context);
    delete job;
  });
}

}  // namespace

struct AppWindow::Bridge {
  WindowOptions opts;
  std::string secret;
  std::string prefix;  // how every message of the top frame starts: the secret, then "op"
  std::atomic<int>* refused = nullptr;
  // Calls under way and calls waiting their turn, by operation.
  struct Lane {
    int running = 0;
    std::deque<Job*> waiting;
  };
  std::mutex lanesMu;
  std::map<std::string, Lane, std::less<>> lanes;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GThreadPool* pool = nullptr;
  gint64 lastGone = 0;  // when the web process last died
  gint64 lastExternal = 0;  // when a link last went to the browser
  std::string hostedName;   // the app's, as the page named it, while it shows
  Watchdog dog{Micros(0)};  // made again with the limit once the options are in
  guint probeTimer = 0;     // draws the next moment, while asking
  guint weighTimer = 0;     // reads the process's CPU time, while weighing
  WebProcessClock webClock;  // the web process weighed
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  static void Serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedFile* found = nullptr;
    if (uri.starts_with(kPageOrigin)) {
      std::string_view path = uri.substr(kPageOrigin.size());
      path = path.substr(0, path.find_first_of("?#"));
      if (path.empty()) path = "index.html";
      for (const auto& f : self->opts.page) {
        if (f.path == path) found = &f;
      }
    }
    if (!found) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The embedded bytes live as long as the program: no copy, nothing to free.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(found->data.data(), found->data.size(), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(found->data.size()));
    const std::string type(ContentType(found->path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    auto refuse = [&](const char* why) {
      ++*self->refused;
      webkit_script_message_reply_return_error_message(reply, why);
      return TRUE;
    };
    // On the main thread, so nothing here may cost more than a look at the secret: any
    // frame can post here, and parsing what it sends would let it stall the window.
    if (!jsc_value_is_string(message)) return refuse(kRefused);
    if (ScriptLength(message) > kMaxCallLength) return refuse(kTooBig);
    char* raw = jsc_value_to_string(message);
    std::string body = raw ? raw : "";
    g_free(raw);
    if (body.size() < self->prefix.size() || !SameText(std::string_view(body).substr(0, self->prefix.size()), self->prefix)) {
      return refuse(kRefused);
    }
    // Answered here, on the main thread, so the word is taken in order with the page's loads:
    // a word from a page being replaced can never outlive it on a worker.
    const std::string_view rest = std::string_view(body).substr(self->prefix.size());
    if (rest.starts_with(kHostingWord) && rest.size() <= kMaxHostingWord) {
      bool on = false;
      std::string name;
      if (auto word = json::Parse(R"({"op":)" + std::string(rest)); word && word->is_object()) {
        const json::Json& args = (*word)["args"];
        on = args.is_array() && !args.empty() && args[0].is_boolean() && args[0].get<bool>();
        if (on && args.size() > 1 && args[1].is_string()) name = args[1].get<std::string>();
      }
      self->SetHosting(on, std::move(name));
      JSCValue* none = jsc_value_new_string(jsc_value_get_context(message), "null");
      webkit_script_message_reply_return_value(reply, none);
      g_object_unref(none);
      return TRUE;
    }
    auto* job = new Job{self, std::move(body), webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), json::Json()};
    g_thread_pool_push(self->pool, job, nullptr);
    return TRUE;
  }

  // On a worker thread: the call's text is read here, off the window's thread. Runs the
  // call, then whatever calls of the same operation queued up behind it meanwhile.
  static void RunJob(gpointer data, gpointer) {
    auto* job = static_cast<Job*>(data);
    Bridge& self = *job->bridge;
    auto parsed = json::Parse(job->body);
    job->body = std::string();
    if (!parsed || !parsed->is_object()) return Answer(job, Fail(kRefused));
    json::Json& b = *parsed;
    auto o = b.find("op");
    auto a = b.find("args");
    if (o == b.end() || !o->is_string()) return Answer(job, Fail(kRefused));
    const std::string op = o->get<std::string>();
    // Moved, not copied: a copy of a deeply nested value recurses once per level.
    job->args = a != b.end() ? std::move(*a) : json::Json::array();
    {
      std::lock_guard lock(self.lanesMu);
      Lane& lane = self.lanes[op];
      if (lane.running >= kMaxSameOp) {
        if (lane.waiting.size() >= kMaxWaiting) return Answer(job, Fail(kBusy));
        lane.waiting.push_back(job);
        return;
      }
      ++lane.running;
    }
    while (job) {
      Answer(job, self.opts.ops->Call(op, job->args));
      std::lock_guard lock(self.lanesMu);
      Lane& lane = self.lanes[op];
      job = nullptr;
      if (!lane.waiting.empty()) {
        job = lane.waiting.front();
        lane.waiting.pop_front();
      } else if (--lane.running == 0) {
        self.lanes.erase(op);
      }
    }
  }

  // Only our own pages load in any frame; a link to the web opens in the browser instead.
  static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    const bool ours = uri.starts_with(kPageOrigin);
    const bool inline_doc = uri == "about:srcdoc" || uri == "about:blank";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (ours || inline_doc)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (IsWebAddress(std::string(uri)) && webkit_navigation_action_is_user_gesture(action) && self->opts.openExternal) {
      // One click opens one page. A click's gesture also carries, for a second, to the timers
      // its handler starts, so without this pause a hosted app could open the browser dozens
      // of times from a single click.
      const gint64 now = g_get_monotonic_time();
      if (self->lastExternal == 0 || now - self->lastExternal >= kExternalPause) {
        self->lastExternal = now;
        self->opts.openExternal(std::string(uri));
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The policy above cannot tell the main frame from an inner one, and an inner frame may
  // hold an inline document; the main frame may not, so it is brought back the moment it
  // shows anything but our page.
  static void OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    // A page that finished loading has a process that runs.
    if (event == WEBKIT_LOAD_FINISHED) self->dog.ProcessRuns();
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The new document hosts nothing yet, whatever the one it replaced did.
    self->SetHosting(false);
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
      webkit_web_view_load_uri(view, std::string(kPageURL).c_str());
    }
  }

  // A page whose web process died (a crash, or a frame that ate all its memory) would stay
  // blank until the app is started again; it is loaded anew instead. Deaths in quick
  // succession are answered more slowly, so a page that dies at once never spins.
  static void OnGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    self->ForgetProbe();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const gint64 now = g_get_monotonic_time();
    const bool again = self->lastGone != 0 && now - self->lastGone < 30 * G_TIME_SPAN_SECOND;
    self->lastGone = now;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, again ? 5000 : 0,
        [](gpointer v) -> gboolean {
          webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v), std::string(kPageURL).c_str());
          return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
  }

  // Only a hosted app's page can loop: it runs in the page's own web process and then freezes
  // the whole window, no click, not even home or back, getting through. WebKit notices such a
  // process only when it waits for it on a key press; a click waits behind the mouse movement
  // before it, which the process never answered either, and is never sent. So the window
  // watches the process itself, by the rule in watchdog.h, while the page says an app's page
  // shows (and at once when it comes to show one): on screen by asking it questions of its
  // own, off screen by reading what it costs.
  void SetHosting(bool on, std::string name = "") {
    hostedName = on ? std::move(name) : "";
    if (dog.Host(on)) FollowWatch();
  }

  // The window was shown, hidden, minimised or brought back.
  static void FollowWindow(GtkWidget* window, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    GdkWindow* gw = gtk_widget_get_window(window);
    const bool onScreen = gtk_widget_get_mapped(window) && gw && !(gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    if (self->dog.Show(onScreen)) self->FollowWatch();
  }

  // A new process: nothing asked of the old one counts any more, and it hosts nothing.
  void ForgetProbe() {
    hostedName.clear();
    if (dog.NewProcess()) FollowWatch();
  }

  // The watch changed: the old one's timer goes, and the new one starts with a question or a
  // reading at once.
  void FollowWatch() {
    if (probeTimer) g_source_remove(probeTimer);
    probeTimer = 0;
    if (weighTimer) g_source_remove(weighTimer);
    weighTimer = 0;
    const Micros now(g_get_monotonic_time());
    switch (dog.watch()) {
      case Watchdog::Watch::kNone:
        return;
      case Watchdog::Watch::kWeighing:
        webClock.Find();
        weighTimer = g_timeout_add(
            static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(dog.ReadEvery()).count()),
            &Bridge::OnWeighTick, this);
        return Weigh();
      case Watchdog::Watch::kAsking:
        AskLater();
        // WebKit may have found the process unresponsive already.
        if (Obey(dog.WebKitResponsive(webkit_web_view_get_is_web_process_responsive(view), now))) return;
        return Tick();
    }
  }

  // Carries out what the watch decided; whether it ended the page.
  bool Obey(const std::optional<PageEnding>& end) {
    if (!end) return false;
    EndPage(*end);
    return true;
  }

  // A moment drawn: the question goes out now unless one is out already.
  void Tick() {
    const Watchdog::Step step = dog.Tick(Micros(g_get_monotonic_time()));
    if (step.ask) {
      webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, nullptr, &Bridge::OnProbeAnswer,
                                          new Probe{alive, this, *step.ask});
    }
    Obey(step.end);
  }

  void AskLater() {
    probeTimer = g_timeout_add(g_random_int_range(kProbeAfterMinMs, kProbeAfterMaxMs), &Bridge::OnProbeTick, this);
  }

  // The process is ended and our page loaded anew, told which app was ended and why (it kept
  // the window waiting, or used the processor while the window was hidden) so it can say so.
  void EndPage(const PageEnding& end) {
    const std::string name = hostedName;
    if (opts.log) {
      const std::string whose = name.empty() ? "某個 App 的頁面" : fmt::format("App「{}」的頁面", name);
      opts.log(fmt::format("{}{}，已結束它並重新載入頁面", whose, end.why));
    }
    ForgetProbe();
    webkit_web_view_terminate_web_process(view);
    char* escaped = g_uri_escape_string(name.c_str(), nullptr, FALSE);
    const std::string url = fmt::format("{}?stopped={}&why={}", kPageURL, escaped, end.WhileHidden() ? "busy" : "waiting");
    g_free(escaped);
    webkit_web_view_load_uri(view, url.c_str());
  }

  static void OnResponsive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    self->Obey(self->dog.WebKitResponsive(webkit_web_view_get_is_web_process_responsive(self->view),
                                          Micros(g_get_monotonic_time())));
  }

  struct Probe {
    std::weak_ptr<int> alive;  // the bridge's; gone with the window
    Bridge* bridge;
    unsigned id;
  };

  static gboolean OnProbeTick(gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    self->probeTimer = 0;  // this one is spent; the next is drawn below unless asking ended
    self->Tick();
    if (self->dog.watch() == Watchdog::Watch::kAsking) self->AskLater();
    return G_SOURCE_REMOVE;
  }

  static void OnProbeAnswer(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (v) g_object_unref(v);
    if (probe->alive.expired()) return;
    Bridge& self = *probe->bridge;
    self.Obey(self.dog.Answered(probe->id, v != nullptr, Micros(g_get_monotonic_time())));
  }

  static gboolean OnWeighTick(gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    self->Weigh();
    return G_SOURCE_CONTINUE;  // unless Weigh() ended the watch, and with it this source
  }

  // Off screen: the process's CPU time is read now and then, and nothing asked of the page.
  // Removing the timer's source from within its own callback, as ending the page does, is
  // allowed.
  void Weigh() {
    if (const auto used = webClock.Read()) Obey(dog.Weigh(Micros(g_get_monotonic_time()), *used));
  }
};

AppWindow::AppWindow(GtkApplication* application, WindowOptions opts)
    : bridge_(std::make_unique<Bridge>()) {
  Bridge& b = *bridge_;
  b.opts = std::move(opts);
  b.dog = Watchdog(b.opts.unresponsiveLimit);
  b.refused = &refused_;
  auto secret = random::Hex(32);
  // Without a secret the bridge would answer anyone: refuse to build it at all.
  if (!secret) g_error("no random source for the bridge secret");
  b.secret = *secret;
  b.prefix = R"({"secret":")" + b.secret + R"(","op":)";

  window_ = GTK_WINDOW(application ? gtk_application_window_new(application)
                                   : gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  // The status item's image, so the title bar, task bar and window switcher show ours.
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 44, 48, 64, 128}) icons = g_list_append(icons, ChevronPixbuf(size));
  gtk_window_set_icon_list(window_, icons);
  g_list_free_full(icons, g_object_unref);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Bridge*>(data);
                     if (self->opts.mayClose && self->opts.mayClose()) return FALSE;
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   &b);

  b.context = webkit_web_context_new();
  webkit_web_context_set_cache_model(b.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(b.context, std::string(kPageScheme).c_str(), &Bridge::Serve, &b, nullptr);
  // The page never downloads; the web view's own downloads (its context menu offers one for
  // any link a hosted app shows) would fetch from the network straight into the home folder.
  g_signal_connect(b.context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(b.context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kPageScheme).c_str());

  b.content = webkit_user_content_manager_new();
  std::string script(kBridgeScript);
  script.replace(script.find("@SECRET@"), 8, b.secret);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(b.content, us);
  webkit_user_script_unref(us);
  g_signal_connect(b.content, "script-message-with-reply-received::dovrel", G_CALLBACK(&Bridge::OnMessage), &b);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      b.content, std::string(kHandlerName).c_str(), nullptr);

  b.pool = g_thread_pool_new(&Bridge::RunJob, nullptr, kWorkers, FALSE, nullptr);

  b.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", b.context,
                                        "user-content-manager", b.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(b.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(b.view, "decide-policy", G_CALLBACK(&Bridge::OnDecide), &b);
  g_signal_connect(b.view, "create", G_CALLBACK(&Bridge::OnCreate), &b);
  g_signal_connect(b.view, "load-changed", G_CALLBACK(&Bridge::OnLoad), &b);
  g_signal_connect(b.view, "web-process-terminated", G_CALLBACK(&Bridge::OnGone), &b);
  g_signal_connect(b.view, "notify::is-web-process-responsive", G_CALLBACK(&Bridge::OnResponsive), &b);
  g_signal_connect(window_, "map", G_CALLBACK(&Bridge::FollowWindow), &b);
  g_signal_connect(window_, "unmap", G_CALLBACK(&Bridge::FollowWindow), &b);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     Bridge::FollowWindow(w, data);
                     return FALSE;
                   }),
                   &b);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(b.view));
  gtk_widget_show(GTK_WIDGET(b.view));
  webkit_web_view_load_uri(b.view, std::string(kPageURL).c_str());
}

AppWindow::~AppWindow() {
  Bridge& b = *bridge_;
  // Nothing of the view calls back into the bridge once it is going.
  g_signal_handlers_disconnect_by_data(b.view, &b);
  g_signal_handlers_disconnect_by_data(window_, &b);
  if (b.probeTimer) g_source_remove(b.probeTimer);
  if (b.weighTimer) g_source_remove(b.weighTimer);
  b.alive.reset();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  // Calls still running finish against the table; their replies find no page.
  g_thread_pool_free(b.pool, FALSE, TRUE);
  // Replies already queued for the main thread run before the content manager goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(b.content);
  g_object_unref(b.context);
}

void AppWindow::ShowWindow() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  guint32 stamp = GDK_CURRENT_TIME;
  if (gw && GDK_IS_X11_WINDOW(gw)) stamp = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(window_, stamp);
  gtk_window_set_keep_above(window_, TRUE);
  // Kept above only long enough for the window manager to raise it.
  g_object_ref(window_);
  g_timeout_add(
      300,
      [](gpointer w) -> gboolean {
        gtk_window_set_keep_above(GTK_WINDOW(w), FALSE);
        g_object_unref(w);
        return G_SOURCE_REMOVE;
      },
      window_);
}

void AppWindow::Hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

bool AppWindow::Probing() const { return bridge_->dog.watch() == Watchdog::Watch::kAsking; }
int AppWindow::ProbesSent() const { return bridge_->dog.ProbesSent(); }
int AppWindow::CpuReadings() const { return bridge_->dog.CpuReadings(); }

void ScreenFraction(int screenW, int screenH, int* w, int* h) {
  *w = static_cast<int>(static_cast<double>(screenW) * 0.7);
  *h = static_cast<int>(static_cast<double>(screenH) * 0.7);
}

namespace {

// Where a window of the given size goes: centred on the screen, then moved right and down as
// far as needed to keep its top-left corner (and with it the title bar's start) in the work
// area, when the window is larger than the screen.
GdkPoint CentredOrigin(const GdkRectangle& screen, const GdkRectangle& work, int w, int h) {
  GdkPoint at{screen.x + (screen.width - w) / 2, screen.y + (screen.height - h) / 2};
  at.x = std::max(at.x, work.x);
  at.y = std::max(at.y, work.y);
  return at;
}

}  // namespace

std::string AppWindow::ResizeToScreenFraction() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!display) return "";
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
    monitor = gdk_display_get_monitor_at_window(display, gw);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return "";
  GdkRectangle geo{};
  gdk_monitor_get_geometry(monitor, &geo);  // logical (application) pixels
  if (geo.width <= 0 || geo.height <= 0) return "";
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  if (work.width <= 0 || work.height <= 0) work = geo;
  int w = 0, h = 0;
  ScreenFraction(geo.width, geo.height, &w, &h);
  gtk_window_resize(window_, w, h);
  // The window never gets smaller than its minimum, whatever was asked.
  const GdkPoint at = CentredOrigin(geo, work, std::max(w, kMinWidth), std::max(h, kMinHeight));
  gtk_window_move(window_, at.x, at.y);
  return fmt::format("視窗依螢幕 {}x{} 設為 {}x{}（{:.0f}%）", geo.width, geo.height, w, h, 70.0);
}

bool IsWebAddress(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  const bool web = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0;
  g_free(scheme);
  return web;
}

}  // namespace dovrel::shell
