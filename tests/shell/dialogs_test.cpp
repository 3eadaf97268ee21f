// The shell's side of the page's operations that leave the page: the folder picker and the
// save dialog (GTK's own file chooser in a private X session, answered through its buttons as
// a user would, its own texts in the language the app asks GTK for) and OpenURL (only web
// addresses reach the desktop's default handler, in the user's environment).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell/dialogs.h"
#include "app/shell/shell.h"
#include "base/json.h"
#include "gtk_session.h"
#include "support/process.h"
#include "support/support.h"
#include "support/xsession.h"

namespace dovrel::shelltest {
namespace {

// A test below starts this binary again in this role: it does what the app does before GTK
// starts (AskGtkForTraditionalChinese), opens the display, makes the folder picker's chooser
// and prints every text GTK put in it, one a line, and ends before any test runs.
constexpr const char* kPrintChooserTexts = "DOVREL_TEST_PRINT_CHOOSER_TEXTS";

void CollectTexts(GtkWidget* w, std::string& out) {
  if (GTK_IS_LABEL(w)) out.append(gtk_label_get_text(GTK_LABEL(w))).push_back('\n');
  if (GTK_IS_TREE_VIEW(w)) {
    for (int i = 0; GtkTreeViewColumn* c = gtk_tree_view_get_column(GTK_TREE_VIEW(w), i); ++i) {
      if (const char* title = gtk_tree_view_column_get_title(c)) out.append(title).push_back('\n');
    }
  }
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* c, gpointer data) { CollectTexts(c, *static_cast<std::string*>(data)); },
        &out);
  }
}

__attribute__((constructor)) void PrintChooserTexts() {
  if (std::getenv(kPrintChooserTexts) == nullptr) return;
  shell::AskGtkForTraditionalChinese();
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(2);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("t", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
                                                  nullptr);
  std::string texts;
  CollectTexts(dialog, texts);
  std::fwrite(texts.data(), 1, texts.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

using namespace std::chrono_literals;

app::AppOptions TestOptions(const std::string& home) {
  app::AppOptions o;
  o.paths.home = [home] { return home; };
  // The diagnostics export checks for updates; a closed loopback port answers at once.
  o.updateLocation = "http://127.0.0.1:1/app";
  return o;
}

GtkWidget* ShownFileChooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

void Press(GtkWidget* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  ASSERT_NE(button, nullptr);
  gtk_button_clicked(GTK_BUTTON(button));
}

TEST(ShellDialogs, ChosenAndCancelledAnswersComeBackThroughTheOperations) {
  GtkSession& s = InProcessGtk();
  testing::TempDir chosenFolder, saveFolder;

  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  shell::GtkDialogs dialogs([parent] { return GTK_WINDOW(parent); });
  app::AppOptions o = TestOptions(s.home.path());
  o.saveDialog = &dialogs;
  app::App application(std::move(o));
  application.SetFolderPicker(&dialogs);

  enum class Answer { Choose, CancelButton, CloseWindow };
  struct Case {
    std::string op;
    Answer answer;
    std::string title;
  };
  const Case cases[] = {
      {"PickFolder", Answer::Choose, "選一個要自動整理的資料夾"},
      {"PickFolder", Answer::CancelButton, "選一個要自動整理的資料夾"},
      {"ExportDiagnostics", Answer::Choose, "匯出診斷檔"},
      {"ExportDiagnostics", Answer::CloseWindow, "匯出診斷檔"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " answer " + std::to_string(static_cast<int>(c.answer)));
    // The page's calls run on worker threads; the dialog lives on this, the main, thread.
    auto call = std::async(std::launch::async, [&] { return application.operations().CallText(c.op, "[]"); });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(Spin([&] { return (dialog = ShownFileChooser()) != nullptr && gtk_widget_get_mapped(dialog); }));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), c.title.c_str());
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_FALSE(gtk_file_chooser_get_show_hidden(chooser));

    std::string expected;
    if (c.op == "PickFolder") {
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
      if (c.answer == Answer::Choose) {
        gtk_file_chooser_set_current_folder(chooser, chosenFolder.path().c_str());
        expected = chosenFolder.path();
      }
    } else {
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
      EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
      char* name = gtk_file_chooser_get_current_name(chooser);
      ASSERT_NE(name, nullptr);
      EXPECT_TRUE(std::string(name).starts_with("dovrel-diagnostics-")) << name;
      EXPECT_TRUE(std::string(name).ends_with(".json")) << name;
      g_free(name);
      // The file starts out in the user's home, not in the folder the app was started from.
      ASSERT_NE(std::filesystem::current_path().string(), s.home.path());
      std::string folder;
      EXPECT_TRUE(Spin([&] {
        char* f = gtk_file_chooser_get_current_folder(chooser);
        folder = f ? f : "";
        g_free(f);
        return folder == s.home.path();
      })) << folder;
      if (c.answer == Answer::Choose) {
        gtk_file_chooser_set_current_folder(chooser, saveFolder.path().c_str());
        gtk_file_chooser_set_current_name(chooser, "診斷.json");
        expected = saveFolder / "診斷.json";
      }
    }
    if (c.answer == Answer::Choose) {
      // The chooser takes its new folder over from the main loop.
      ASSERT_TRUE(Spin([&] {
        char* f = gtk_file_chooser_get_current_folder(chooser);
        const bool there = f && std::string(f) == (c.op == "PickFolder" ? chosenFolder.path() : saveFolder.path());
        g_free(f);
        return there;
      }));
      Press(dialog, GTK_RESPONSE_ACCEPT);
    } else if (c.answer == Answer::CancelButton) {
      Press(dialog, GTK_RESPONSE_CANCEL);
    } else {
      gtk_window_close(GTK_WINDOW(dialog));
    }
    ASSERT_TRUE(Spin([&] { return call.wait_for(0s) == std::future_status::ready; }));
    auto r = call.get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, json::Json(expected).dump());
    EXPECT_EQ(ShownFileChooser(), nullptr);
  }

  // The chosen save path holds the export, and the cancelled export wrote nothing beside it.
  auto saved = json::Parse(testing::ReadFileOr(saveFolder / "診斷.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->contains("local"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(saveFolder.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"診斷.json"});
  gtk_widget_destroy(parent);
}

GtkWidget* FindChooserWidget(GtkWidget* w) {
  if (GTK_IS_FILE_CHOOSER_WIDGET(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l && !found; l = l->next) found = FindChooserWidget(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

std::string ButtonLabel(GtkWidget* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  const char* label = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label ? label : "";
}

// A user types a path into the picker (Ctrl+L) and presses its button, as one does with a
// folder the list does not show. GTK's chooser makes a typed folder that does not exist, told
// not to or not: such a folder is no folder the user had, so the pick is refused as a missing
// folder and the empty folder is gone again. A typed folder that exists is the pick.
TEST(ShellDialogs, AFolderTheChooserMakesForATypedPathIsRefusedAndGone) {
  GtkSession& s = InProcessGtk();
  testing::TempDir root;
  std::filesystem::create_directories(root / "Docs");
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  shell::GtkDialogs dialogs([parent] { return GTK_WINDOW(parent); });
  app::App application(TestOptions(s.home.path()));
  application.SetFolderPicker(&dialogs);

  struct Case {
    std::string typed;
    bool refused;
  } cases[] = {
      {root / "Docs-typo", true},
      {root / "Docs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto call = std::async(std::launch::async, [&] { return application.operations().CallText("PickFolder", "[]"); });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(Spin([&] { return (dialog = ShownFileChooser()) != nullptr && gtk_widget_get_mapped(dialog); }));
    // The buttons speak the app's language.
    EXPECT_EQ(ButtonLabel(dialog, GTK_RESPONSE_ACCEPT), "選擇這個資料夾");
    EXPECT_EQ(ButtonLabel(dialog, GTK_RESPONSE_CANCEL), "取消");
    // The user looks at a folder (not the recent list), presses Ctrl+L, types the path and
    // presses the button.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), root.path().c_str());
    ASSERT_TRUE(Spin([&] {
      char* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
      const bool there = f && std::string(f) == root.path();
      g_free(f);
      return there;
    }));
    GtkWidget* chooser = FindChooserWidget(dialog);
    ASSERT_NE(chooser, nullptr);
    g_signal_emit_by_name(chooser, "location-toggle-popup");
    GtkWidget* entry = nullptr;
    ASSERT_TRUE(Spin([&] {
      entry = gtk_window_get_focus(GTK_WINDOW(dialog));
      return entry && GTK_IS_ENTRY(entry);
    }));
    gtk_entry_set_text(GTK_ENTRY(entry), c.typed.c_str());
    ASSERT_TRUE(Spin([&] {
      char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      const bool typed = f && std::string(f) == c.typed;
      g_free(f);
      return typed;
    }));
    Press(dialog, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(Spin([&] { return call.wait_for(0s) == std::future_status::ready; }));
    auto r = call.get();
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().text(), "找不到這個資料夾，請確認路徑有沒有打錯：" + c.typed);
      EXPECT_FALSE(std::filesystem::exists(c.typed)) << "the folder the chooser made is still there";
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, json::Json(c.typed).dump());
      EXPECT_TRUE(std::filesystem::is_directory(c.typed));
    }
    EXPECT_TRUE(Spin([] { return ShownFileChooser() == nullptr; }));
  }
  gtk_widget_destroy(parent);
}

// GTK's texts follow LANGUAGE, and the app sets it only where the user's environment names
// no language: a C locale in UTF-8 (a plain C one translates nothing whatever LANGUAGE says),
// with text in UTF-8 too, and GTK's Traditional Chinese installed.
TEST(ShellLocale, GtkIsAskedForTraditionalChineseOnlyWhereTheUserNamedNoLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    bool installed;
    std::optional<std::string> language;
  };
  const std::string zh = "zh_TW";
  const Case cases[] = {
      {{{"LANG", "C.UTF-8"}}, true, zh},
      {{{"LANG", "C.utf8"}}, true, zh},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, true, zh},
      {{{"LC_MESSAGES", "C.UTF-8"}, {"LANG", "en_US.UTF-8"}}, true, zh},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", ""}, {"LC_ALL", ""}}, true, zh},  // empty is unset
      {{{"LANG", "C.UTF-8"}}, false, std::nullopt},                          // not installed
      // The user's own choice.
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "en"}}, true, std::nullopt},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "de:en"}}, true, std::nullopt},
      {{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, true, std::nullopt},
      {{{"LANG", "C.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, true, std::nullopt},
      {{{"LANG", "en_US.UTF-8"}}, true, std::nullopt},
      {{{"LANG", "zh_CN.UTF-8"}}, true, std::nullopt},
      // Where LANGUAGE does nothing, or the text is not UTF-8.
      {{}, true, std::nullopt},
      {{{"LANG", "C"}}, true, std::nullopt},
      {{{"LANG", "POSIX"}}, true, std::nullopt},
      {{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "C"}}, true, std::nullopt},
      {{{"LANG", "C.UTF-8"}, {"LC_CTYPE", "C"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const auto& [k, v] : c.env) named += k + "=" + v + " ";
    SCOPED_TRACE(named + (c.installed ? "installed" : "not installed"));
    auto env = [&](const char* name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(shell::GtkLanguageFor(env, c.installed), c.language);
  }
}

// The real GTK, as the app starts it: where the user named no language its chooser reads in
// Traditional Chinese, and where the user did, in the user's language. Needs GTK's own
// translations for both, which come with GTK.
TEST(ShellLocale, TheChooserSpeaksTheLanguageTheAppOrTheUserAskedFor) {
  testing::XSession x(testing::XSession::Options{800, 600, false});
  testing::TempDir home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    std::vector<std::string> env;
    std::string shows, notShown;
  };
  const Case cases[] = {
      {{"LANG=C.UTF-8"}, "其他位置", "Other Locations"},
      {{"LANG=C.UTF-8", "LANGUAGE=de"}, "Andere Orte", "其他位置"},
      {{"LANG=C"}, "Other Locations", "其他位置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::string line = "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LC_CTYPE -u LANG -u GTK_USE_PORTAL";
    std::vector<std::string> env = x.Env();
    env.insert(env.end(), {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.path(), "GSETTINGS_BACKEND=memory",
                           std::string(kPrintChooserTexts) + "=1"});
    env.insert(env.end(), c.env.begin(), c.env.end());
    for (const std::string& e : env) line += " " + testing::ShellQuote(e);
    const testing::CommandOutcome run = testing::RunCommand(line + " " + testing::ShellQuote(self));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.shows + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(c.notShown + "\n"), std::string::npos) << run.out;
  }
}

// A default handler for every scheme and file type we can name, which records what it is
// given, and the LANGUAGE it was started with: without the shell's check each of these would
// be handed to it.
void InstallRecordingHandler(const GtkSession& s, const std::string& log) {
  const std::string script = s.home / "handler.sh";
  testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n" +
                                 "printf '%s\\n' \"${LANGUAGE-unset}\" >> '" + log + ".language'\n");
  chmod(script.c_str(), 0755);
  const std::vector<std::string> types = {
      "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/file",
      "x-scheme-handler/mailto", "x-scheme-handler/javascript", "x-scheme-handler/dovrel",
      "x-scheme-handler/ftp", "x-scheme-handler/smb", "text/plain", "inode/directory",
      "application/x-shellscript", "application/octet-stream"};
  std::string mime, defaults = "[Default Applications]\n";
  for (const auto& t : types) {
    mime += t + ";";
    defaults += t + "=recorder.desktop\n";
  }
  testing::WriteFile(s.home / ".local/share/applications/recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script +
                         " %u\nMimeType=" + mime + "\nNoDisplay=true\n");
  testing::WriteFile(s.home / ".config/mimeapps.list", defaults);
}

TEST(ShellOperations, OpenURLHandsOnlyWebAddressesToTheDefaultHandler) {
  // As the app has it when it asked GTK for Traditional Chinese: set before any thread runs,
  // and the app's own, which the user's browser does not inherit.
  const char* had = std::getenv("LANGUAGE");
  const std::string userLanguage = had ? had : "";
  setenv("LANGUAGE", "zh_TW", 1);
  GtkSession& s = InProcessGtk();
  const std::string log = s.home / "opened.txt";
  InstallRecordingHandler(s, log);
  app::App application(TestOptions(s.home.path()));
  shell::ShellActions actions;
  actions.ownEnv = {"LANGUAGE"};
  shell::RegisterShellOperations(application, actions);

  const std::vector<std::string> accepted = {"https://dovrel.app/docs/", "http://127.0.0.1:8080/a?b=c#d",
                                             "HTTPS://Example.com/"};
  const std::vector<std::string> refused = {
      "file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "mailto:someone@example.com",
      "dovrel://app/index.html", "ftp://example.com/", "smb://host/share", " https://example.com/",
      "", "about:blank", "data:text/html,<b>x</b>"};
  for (const auto& url : refused) {
    auto r = application.operations().Call("OpenURL", json::Json::array({url}));
    EXPECT_EQ(r ? std::string("opened") : r.error().text(), "只能開啟 http 或 https 網址") << url;
  }
  for (const auto& url : accepted) {
    auto r = application.operations().Call("OpenURL", json::Json::array({url}));
    EXPECT_TRUE(r.has_value()) << url << ": " << (r ? "" : r.error().text());
  }
  // The handler runs detached; wait for all three, then a little for any stray one.
  std::string opened;
  ASSERT_TRUE(Spin([&] {
    opened = testing::ReadFileOr(log);
    return std::count(opened.begin(), opened.end(), '\n') >= 3;
  }));
  g_usleep(300 * 1000);
  opened = testing::ReadFileOr(log);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = opened.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(opened.substr(at, nl - at));
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = accepted;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_EQ(testing::ReadFileOr(log + ".language"), "unset\nunset\nunset\n");
  if (had) {
    setenv("LANGUAGE", userLanguage.c_str(), 1);
  } else {
    unsetenv("LANGUAGE");
  }
}

}  // namespace
}  // namespace dovrel::shelltest
