// The GTK 3 message box behind CreateGtkDialogProvider.
#include "platform/DesktopSession.h"
#include "platform/Dialogs.h"
#include "platform/RunAsFormGtk.h"

#ifdef QUORVEL_HAVE_GTK

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/AccessKeys.h"
#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

// Custom and any kind not listed map to GTK_MESSAGE_OTHER.
GtkMessageType MessageTypeOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Information:
      return GTK_MESSAGE_INFO;
    case DialogKind::Confirmation:
      return GTK_MESSAGE_QUESTION;
    case DialogKind::Custom:
      break;
  }
  return GTK_MESSAGE_OTHER;
}

// Response ids of our buttons are their index + 1; GTK's own responses are negative.
int ResponseIdOf(size_t index) { return static_cast<int>(index) + 1; }

// Remembers the thread that built it as GTK's thread; every GTK call runs there, and requests from
// other threads are handed to the default GLib main context while the asking thread waits.
class GtkDialogProvider : public DialogProvider {
 public:
  GtkDialogProvider() : mainThread_(std::this_thread::get_id()) {}

  // Call lives on this thread's stack and only its address goes to the main loop; that holds
  // because answer.get() blocks until the callback has set the value, so Call and request outlive
  // it. If the main thread never runs the GLib loop, this waits forever.
  MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override {
    if (std::this_thread::get_id() == mainThread_) return ShowOnMainThread(request);
    // GTK is used on the main thread only: hand the box to its loop and wait for the answer.
    struct Call {
      GtkDialogProvider* self;
      const MessageBoxRequest* request;
      std::promise<MessageBoxAnswer> answer;
    } call{this, &request, {}};
    std::future<MessageBoxAnswer> answer = call.answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Call*>(data);
          // Nothing may touch pending after set_value: the waiting thread can return at once and
          // its stack frame holding Call is gone.
          pending->answer.set_value(pending->self->ShowOnMainThread(*pending->request));
          return G_SOURCE_REMOVE;
        },
        &call);
    return answer.get();
  }

  // Same hand-off as ShowMessageBox; no self pointer is needed because ChooseOnMainThread is
  // static.
  std::optional<std::string> ChooseFolder(const FolderChoiceRequest& request) override {
    if (std::this_thread::get_id() == mainThread_) return ChooseOnMainThread(request);
    struct Call {
      const FolderChoiceRequest* request;
      std::promise<std::optional<std::string>> answer;
    } call{&request, {}};
    std::future<std::optional<std::string>> answer = call.answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Call*>(data);
          pending->answer.set_value(ChooseOnMainThread(*pending->request));
          return G_SOURCE_REMOVE;
        },
        &call);
    return answer.get();
  }

  // The run-as form goes through the same hand-off, with ShowRunAsFormGtk doing the GTK work.
  std::optional<RunAsFormAnswer> AskRunAs(const RunAsFormRequest& request) override {
    if (std::this_thread::get_id() == mainThread_) return ShowRunAsFormGtk(request);
    struct Call {
      const RunAsFormRequest* request;
      std::promise<std::optional<RunAsFormAnswer>> answer;
    } call{&request, {}};
    std::future<std::optional<RunAsFormAnswer>> answer = call.answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Call*>(data);
          pending->answer.set_value(ShowRunAsFormGtk(*pending->request));
          return G_SOURCE_REMOVE;
        },
        &call);
    return answer.get();
  }

 private:
  // The toolkit's folder chooser: it can make new folders; renaming and deleting are left to the
  // file manager.
  static std::optional<std::string> ChooseOnMainThread(const FolderChoiceRequest& request) {
    // Only OK's GTK_RESPONSE_ACCEPT yields a folder; Cancel or closing the window gives nothing.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.caption.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (!request.title.empty()) {
      // Windows line breaks become plain "\n" before the text goes into the wrapping label.
      GtkWidget* label = gtk_label_new(ReplaceAll(request.title, "\r\n", "\n").c_str());
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_file_chooser_set_extra_widget(chooser, label);
    }
    if (!request.startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, request.startFolder.c_str());
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // GTK returns a newly allocated string, copied into chosen and then freed; a null filename
      // leaves nothing chosen even after OK.
      if (gchar* folder = gtk_file_chooser_get_filename(chooser)) {
        chosen = folder;
        g_free(folder);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  static MessageBoxAnswer ShowOnMainThread(const MessageBoxRequest& request) {
    std::string text = ReplaceAll(request.text, "\r\n", "\n");
    // The text is passed as the argument of "%s", so a "%" in it is shown as is rather than read
    // as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageTypeOf(request.kind), GTK_BUTTONS_NONE, "%s", text.c_str());
    std::string caption = request.caption.empty() ? std::string(DialogKindDefaultCaption(request.kind)) : request.caption;
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());

    GtkWidget* defaultWidget = nullptr;
    // The button at index i answers with response i + 1: the third button (index 2) gives 3, which
    // maps back to buttons[2].
    for (size_t i = 0; i < request.buttons.size(); ++i) {
      const DialogButtonSpec& spec = request.buttons[i];
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), GtkMnemonic(spec.caption).c_str(), ResponseIdOf(i));
      // Only the button marked default is allowed to become the window's default.
      gtk_widget_set_can_default(button, spec.isDefault);
      if (spec.isDefault) defaultWidget = button;
    }
    // Without a default button, Enter must not pick one for the user.
    gtk_window_set_default(GTK_WINDOW(dialog), defaultWidget);
    if (defaultWidget && request.focusDefault) gtk_widget_grab_focus(defaultWidget);

    GtkWidget* checkBox = nullptr;
    if (!request.checkBoxCaption.empty()) {
      checkBox = gtk_check_button_new_with_mnemonic(GtkMnemonic(request.checkBoxCaption).c_str());
      GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
      // Packed into the message area below the text; shown explicitly because newly created
      // widgets start hidden.
      gtk_box_pack_start(GTK_BOX(area), checkBox, FALSE, FALSE, 0);
      gtk_widget_show(checkBox);
    }
    if (request.stayOnTop) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Both coordinates must be set to move the box; left 100 with top -1 still centres it.
    if (request.left >= 0 && request.top >= 0) {
      gtk_window_move(GTK_WINDOW(dialog), request.left, request.top);
    } else {
      gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    }

    int response;
    // Pressing Help returns its id, and the loop runs the dialog again, so the box stays open; any
    // other response leaves the loop.
    for (;;) {
      response = gtk_dialog_run(GTK_DIALOG(dialog));
      // No help system is bound here; Help does not close the box, as elsewhere.
      bool help = response > 0 && request.buttons[response - 1].button == DialogButton::Help;
      if (!help) break;
    }
    // Positive ids within the list give that button's result; 0 and GTK's negative responses, such
    // as closing the window, take DismissAnswer.
    MessageBoxAnswer answer = response > 0 && static_cast<size_t>(response) <= request.buttons.size()
                                  ? MessageBoxAnswer{DialogButtonResult(request.buttons[response - 1].button), false}
                                  : DismissAnswer(request);
    // Read before gtk_widget_destroy, which also destroys the check box.
    if (checkBox) answer.checked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(checkBox));
    gtk_widget_destroy(dialog);
    return answer;
  }

  std::thread::id mainThread_;
};

}  // namespace

// When OpenDesktop fails, null lets CreateDesktopDialogProvider fall back to headless; the
// provider is built on the calling thread, which becomes its mainThread_.
std::shared_ptr<DialogProvider> CreateGtkDialogProvider(const std::string& displayName) {
  if (!OpenDesktop(displayName)) return nullptr;
  return std::make_shared<GtkDialogProvider>();
}

}  // namespace quorvel::platform

#else

namespace quorvel::platform {

// Built without GTK, there is never a GTK provider.
std::shared_ptr<DialogProvider> CreateGtkDialogProvider(const std::string&) { return nullptr; }

}  // namespace quorvel::platform

#endif
