// GTK's file choosers as the app core's folder picker and save dialog. Called from the page's
// worker threads; each dialog runs on the main thread, modal to the app's window, while the
// calling thread waits for the answer.
//
// In select-folder mode GTK's chooser makes the folder a user typed (Ctrl+L, a name that does
// not exist, Open) right before it answers, whatever it was told about making folders. The
// folder picker therefore runs GTK's own chooser in this process, never a portal's in another,
// and watches the folders made through GIO while it shows: the answer says whether the chosen
// folder is one of them.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/app.h"
#include "app/platform.h"

namespace dovrel::shell {

class GtkDialogs : public app::FolderPicker, public app::SaveDialog {
 public:
  // parent: the window the dialogs belong to (may give null). Made on the main thread, before
  // any dialog is asked for.
  explicit GtkDialogs(std::function<GtkWindow*()> parent);

  // No default folder, no filters, hidden files not shown, no folder creation offered.
  Result<app::PickedFolder> PickFolder(std::string_view title) override;
  // Starts in the home folder and asks before replacing an existing file.
  Result<std::string> SaveFile(std::string_view title, std::string_view defaultName) override;

 private:
  Result<app::PickedFolder> Run(GtkFileChooserAction action, std::string_view title, std::string_view name);
  std::function<GtkWindow*()> parent_;
};

}  // namespace dovrel::shell
