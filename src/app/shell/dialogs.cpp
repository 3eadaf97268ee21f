#include "app/shell/dialogs.h"

#include <future>
#include <memory>

#include "app/shell/main_thread.h"

namespace dovrel::shell {

Result<std::string> GtkDialogs::PickFolder(std::string_view title) {
  return Run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
}

Result<std::string> GtkDialogs::SaveFile(std::string_view title, std::string_view defaultName) {
  return Run(GTK_FILE_CHOOSER_ACTION_SAVE, title, defaultName);
}

Result<std::string> GtkDialogs::Run(GtkFileChooserAction action, std::string_view title,
                                    std::string_view name) {
  // The answer arrives on the main thread; the caller may be there too (then it must not
  // block the loop the dialog needs), so the dialog always answers through a callback.
  struct Pending {
    std::promise<std::string> chosen;
  };
  auto pending = std::make_shared<Pending>();
  std::future<std::string> answer = pending->chosen.get_future();
  const std::string t(title), n(name);
  PostToMain([this, action, t, n, pending] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        t.c_str(), parent_ ? parent_() : nullptr, action, nullptr, nullptr);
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
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* box = new std::shared_ptr<Pending>(pending);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<Pending>*>(data);
                       std::string path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = f;
                           g_free(f);
                         }
                       }
                       (*p)->chosen.set_value(path);
                       delete p;
                       // GTK still works on the dialog after this handler returns; freeing
                       // it here left its widgets half gone under that work.
                       g_idle_add(
                           +[](gpointer dialog) -> gboolean {
                             g_object_unref(dialog);
                             return G_SOURCE_REMOVE;
                           },
                           d);
                     }),
                     box);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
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
