#include "app/shell/dialogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/main_thread.h"

namespace dovrel::shell {

namespace {

using Made = app::PickedFolder::Made;

// The folders made through GIO on a local path while a folder picker shows, by identity.
// GTK's chooser makes a typed folder with g_file_make_directory on the very file it then
// answers with; the local file class's make_directory is wrapped once, and every folder it
// makes while a picker shows is noted. Nothing else of ours makes folders through GIO.
struct MadeWatch {
  std::mutex mu;
  int showing = 0;
  std::vector<Made> made;
};

MadeWatch& Watch() {
  static MadeWatch w;
  return w;
}

using MakeDirectoryFn = gboolean (*)(GFile*, GCancellable*, GError**);
MakeDirectoryFn gLocalMakeDirectory = nullptr;

gboolean NotingMakeDirectory(GFile* file, GCancellable* cancellable, GError** error) {
  const gboolean made = gLocalMakeDirectory(file, cancellable, error);
  if (!made) return made;
  MadeWatch& w = Watch();
  std::lock_guard lock(w.mu);
  if (w.showing == 0) return made;
  if (char* p = g_file_get_path(file)) {
    struct stat st {};
    if (::lstat(p, &st) == 0) w.made.push_back({st.st_dev, st.st_ino});
    g_free(p);
  }
  return made;
}

// Installed once, on the main thread while the shell sets up (before the page's workers run).
void WatchLocalMakeDirectory() {
  static const bool installed = [] {
    GFile* probe = g_file_new_for_path("/");
    // Held for the life of the process: the wrapper lives in this class's table.
    gpointer klass = g_type_class_ref(G_OBJECT_TYPE(probe));
    g_object_unref(probe);
    auto* iface = static_cast<GFileIface*>(g_type_interface_peek(klass, G_TYPE_FILE));
    if (iface == nullptr || iface->make_directory == nullptr) return false;
    gLocalMakeDirectory = iface->make_directory;
    iface->make_directory = NotingMakeDirectory;
    return true;
  }();
  (void)installed;
}

// A picker answers right after the folder it made (in the same turn of the loop), so what an
// earlier picker noted never belongs to this one.
void BeginWatch() {
  MadeWatch& w = Watch();
  std::lock_guard lock(w.mu);
  ++w.showing;
  w.made.clear();
}

// Whether path is a folder made while the picker showed; ends the picker's watch.
std::optional<Made> EndWatch(const std::string& path) {
  MadeWatch& w = Watch();
  std::lock_guard lock(w.mu);
  --w.showing;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto it = std::find_if(w.made.begin(), w.made.end(),
                               [&](const Made& m) { return m.dev == st.st_dev && m.ino == st.st_ino; });
  if (it == w.made.end()) return std::nullopt;
  return *it;
}

}  // namespace

GtkDialogs::GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {
  WatchLocalMakeDirectory();
}

Result<app::PickedFolder> GtkDialogs::PickFolder(std::string_view title) {
  return Run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
}

Result<std::string> GtkDialogs::SaveFile(std::string_view title, std::string_view defaultName) {
  auto saved = Run(GTK_FILE_CHOOSER_ACTION_SAVE, title, defaultName);
  if (!saved) return Fail(saved.error());
  return saved->path;
}

Result<app::PickedFolder> GtkDialogs::Run(GtkFileChooserAction action, std::string_view title,
                                          std::string_view name) {
  // The answer arrives on the main thread; the caller may be there too (then it must not
  // block the loop the dialog needs), so the dialog always answers through a callback.
  struct Pending {
    std::promise<app::PickedFolder> chosen;
    bool picking = false;
  };
  auto pending = std::make_shared<Pending>();
  pending->picking = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::future<app::PickedFolder> answer = pending->chosen.get_future();
  const std::string t(title), n(name);
  PostToMain([this, action, t, n, pending] {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // The picker is GTK's own dialog in this process, so what it makes is seen; the save
    // dialog may be the desktop's.
    GObject* dialog;
    if (pending->picking) {
      dialog = G_OBJECT(gtk_file_chooser_dialog_new(t.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                    "選擇這個資料夾", GTK_RESPONSE_ACCEPT, nullptr));
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    } else {
      dialog = G_OBJECT(gtk_file_chooser_native_new(t.c_str(), parent, action, "儲存", "取消"));
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_show_hidden(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      // A file to keep starts out in the user's home; left alone, the chooser would offer the
      // folder the app happened to be started from.
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
      gtk_file_chooser_set_current_name(chooser, n.c_str());
    } else {
      gtk_file_chooser_set_create_folders(chooser, FALSE);
    }
    auto* box = new std::shared_ptr<Pending>(pending);
    // GtkDialog and GtkNativeDialog both answer (self, response).
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GObject* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<Pending>*>(data);
                       app::PickedFolder answer;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           answer.path = f;
                           g_free(f);
                         }
                       }
                       if ((*p)->picking) {
                         answer.made = EndWatch(answer.path);
                         gtk_widget_hide(GTK_WIDGET(d));
                       }
                       (*p)->chosen.set_value(std::move(answer));
                       // Answered once: the dialog goes below, and nothing it says after that
                       // reaches this handler's freed box.
                       g_signal_handlers_disconnect_by_data(d, data);
                       delete p;
                       // GTK still works on the dialog after this handler returns; freeing
                       // it here left its widgets half gone under that work.
                       g_idle_add(
                           +[](gpointer dialog) -> gboolean {
                             if (GTK_IS_WIDGET(dialog)) gtk_widget_destroy(GTK_WIDGET(dialog));
                             g_object_unref(dialog);
                             return G_SOURCE_REMOVE;
                           },
                           d);
                     }),
                     box);
    if (pending->picking) {
      // Held until the idle above lets it go, as the save dialog's own reference is.
      g_object_ref_sink(dialog);
      BeginWatch();
      gtk_window_present(GTK_WINDOW(dialog));
    } else {
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
  });
  if (OnMainThread()) {
    // Only reached from native code on the main thread; keep the loop turning meanwhile.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  return answer.get();
}

}  // namespace dovrel::shell
