// Icon and message, "current user" and "following user" choices, the account fields (enabled
// only with the second choice), OK and Cancel; the password field shows "*".
#include "platform/RunAsFormGtk.h"

#ifdef QUORVEL_HAVE_GTK

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "platform/AccessKeys.h"
#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

// What the choice handler needs. It lives on ShowRunAsFormGtk's stack, which outlasts the signal
// connection because the dialog is destroyed before that function returns.
struct Fields {
  GtkWidget* group;
  GtkWidget* otherUser;
};

// Enables the account grid only while "following user" is chosen. The toggle argument is ignored,
// so the function can also be called directly with nullptr.
void OnChoice(GtkToggleButton*, gpointer data) {
  auto* fields = static_cast<Fields*>(data);
  gtk_widget_set_sensitive(fields->group, gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(fields->otherUser)));
}

// Puts a left-aligned caption in column 0 and an entry holding value in column 1 of row. The
// caption's access key focuses the entry, and Enter in the entry activates the dialog's default
// button.
GtkWidget* AddField(GtkGrid* grid, int row, const std::string& label, const std::string& value) {
  GtkWidget* caption = gtk_label_new_with_mnemonic(GtkMnemonic(label).c_str());
  gtk_widget_set_halign(caption, GTK_ALIGN_START);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), value.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_hexpand(entry, TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(caption), entry);
  gtk_grid_attach(grid, caption, 0, row, 1, 1);
  gtk_grid_attach(grid, entry, 1, row, 1, 1);
  return entry;
}

}  // namespace

// Runs the form modally. It returns an answer only when OK is pressed, and nothing on Cancel or
// when the window is closed.
std::optional<RunAsFormAnswer> ShowRunAsFormGtk(const RunAsFormRequest& request) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), request.caption.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_add_button(GTK_DIALOG(dialog), GtkMnemonic(request.cancelCaption).c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), GtkMnemonic(request.okCaption).c_str(), GTK_RESPONSE_OK);
  // Making OK the default lets Enter in any field (AddField sets activates-default) answer the
  // form.
  gtk_widget_set_can_default(ok, TRUE);
  gtk_window_set_default(GTK_WINDOW(dialog), ok);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(top), gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG), FALSE, FALSE, 0);
  // CRLF breaks become single line breaks so the label does not show them doubled or with stray
  // characters.
  GtkWidget* message = gtk_label_new(ReplaceAll(request.message, "\r\n", "\n").c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_pack_start(GTK_BOX(top), message, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), top, FALSE, FALSE, 0);

  // The first button of a new radio group starts out active.
  GtkWidget* currentUser = gtk_radio_button_new_with_mnemonic(nullptr, GtkMnemonic(request.currentUserOption).c_str());
  GtkWidget* otherUser = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(currentUser),
                                                                          GtkMnemonic(request.otherUserOption).c_str());
  gtk_box_pack_start(GTK_BOX(content), currentUser, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), otherUser, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_widget_set_margin_start(grid, 24);
  GtkWidget* userName = AddField(GTK_GRID(grid), 0, request.userNameLabel, request.userName);
  GtkWidget* password = AddField(GTK_GRID(grid), 1, request.passwordLabel, "");
  // The password is masked with '*' and marked as a password for input methods.
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_invisible_char(GTK_ENTRY(password), '*');
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  GtkWidget* domain = AddField(GTK_GRID(grid), 2, request.domainLabel, request.domain);
  gtk_box_pack_start(GTK_BOX(content), grid, FALSE, FALSE, 0);

  Fields fields{grid, otherUser};
  g_signal_connect(otherUser, "toggled", G_CALLBACK(OnChoice), &fields);
  // The form opens with "following user" chosen.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(otherUser), TRUE);
  // Sets the sensitivity directly so the grid matches the choice even if no "toggled" signal
  // fired.
  OnChoice(nullptr, &fields);

  gtk_widget_show_all(dialog);
  // Focus goes to the password, the one field that starts empty.
  gtk_widget_grab_focus(password);
  std::optional<RunAsFormAnswer> answer;
  // Blocks in a nested main loop until a response arrives.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    answer = RunAsFormAnswer{};
    answer->runAsOther = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(otherUser));
    answer->userName = gtk_entry_get_text(GTK_ENTRY(userName));
    answer->password = gtk_entry_get_text(GTK_ENTRY(password));
    answer->domain = gtk_entry_get_text(GTK_ENTRY(domain));
  }
  // The entry's own buffer is overwritten by GTK when it is freed.
  gtk_entry_set_text(GTK_ENTRY(password), "");
  // Destroys every child widget too, ending the signal connection that refers to fields.
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace quorvel::platform

#else

namespace quorvel::platform {

// Without GTK the form cannot be shown, and it answers like a cancel.
std::optional<RunAsFormAnswer> ShowRunAsFormGtk(const RunAsFormRequest&) { return std::nullopt; }

}  // namespace quorvel::platform

#endif
