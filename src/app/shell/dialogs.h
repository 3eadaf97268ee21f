// GTK's file choosers as the app core's folder picker and save dialog. Called from the page's
// worker threads; each dialog runs on the main thread, modal to the app's window, while the
// calling thread waits for the answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/app.h"
#include "app/platform.h"

namespace dovrel::shell {

class GtkDialogs : public app::FolderPicker, public app::SaveDialog {
 public:
  // parent: the window the dialogs belong to (may give null).
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  // No default folder, no filters, hidden files not shown, no folder creation.
  Result<std::string> PickFolder(std::string_view title) override;
  // Starts in the home folder and asks before replacing an existing file.
  Result<std::string> SaveFile(std::string_view title, std::string_view defaultName) override;

 private:
  Result<std::string> Run(GtkFileChooserAction action, std::string_view title, std::string_view name);
  std::function<GtkWindow*()> parent_;
};

}  // namespace dovrel::shell
