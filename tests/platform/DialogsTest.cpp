/*
 * Tests the dialog layer: which answer a box gets when it is dismissed, button names and results,
 * and the scripted, scoped, headless and GTK providers. ScopedDialogProvider swaps the provider
 * that CurrentDialogProvider returns and puts the previous one back when it goes out of scope. The
 * GTK test shows real boxes on a private Xvfb display. Because ShowMessageBox blocks while it runs
 * the GLib loop, the test arms timers beforehand to play the user and to enforce a deadline.
 */
#include "platform/Dialogs.h"

#include <gtest/gtest.h>

#include "helpers/PrivateXServer.h"
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace quorvel::platform {
namespace {

// Builds a Confirmation request with fixed text, giving each button its default caption; a button
// is flagged default only when it equals defaultButton, so nullopt flags none.
MessageBoxRequest Box(std::vector<DialogButton> buttons, std::optional<DialogButton> defaultButton = std::nullopt) {
  MessageBoxRequest request;
  request.kind = DialogKind::Confirmation;
  request.text = "Copy the data?";
  for (DialogButton button : buttons)
    request.buttons.push_back({button, std::string(DialogButtonDefaultCaption(button)), button == defaultButton});
  return request;
}

// One dismiss scenario: the buttons, the optional default, and the modal result expected when the
// box is dismissed.
struct DismissCase {
  std::vector<DialogButton> buttons;
  std::optional<DialogButton> defaultButton;
  int expected;
};

class DismissAnswerTest : public ::testing::TestWithParam<DismissCase> {};

TEST_P(DismissAnswerTest, IsTheDefaultButtonElseTheCancellingOne) {
  EXPECT_EQ(DismissAnswer(Box(GetParam().buttons, GetParam().defaultButton)).result, GetParam().expected);
}

// A default button always wins; without one, the test expects No for Yes/No, Cancel once Cancel is
// present, Ok for a lone OK, and Cancel for Abort/Retry/Ignore even though that set has no Cancel
// button.
INSTANTIATE_TEST_SUITE_P(
    Cases, DismissAnswerTest,
    ::testing::Values(DismissCase{{DialogButton::Yes, DialogButton::No}, DialogButton::Yes, kModalResultYes},
                      DismissCase{{DialogButton::Yes, DialogButton::No}, DialogButton::No, kModalResultNo},
                      DismissCase{{DialogButton::Yes, DialogButton::No}, std::nullopt, kModalResultNo},
                      DismissCase{{DialogButton::Yes, DialogButton::No, DialogButton::Cancel}, std::nullopt, kModalResultCancel},
                      DismissCase{{DialogButton::OK}, std::nullopt, kModalResultOk},
                      DismissCase{{DialogButton::Abort, DialogButton::Retry, DialogButton::Ignore}, DialogButton::Retry, kModalResultRetry},
                      DismissCase{{DialogButton::Abort, DialogButton::Retry, DialogButton::Ignore}, std::nullopt, kModalResultCancel}));

TEST(DialogButtonTest, NamesAndResultsAreThoseOfTheConfiguration) {
  EXPECT_EQ(DialogButtonName(DialogButton::OK), "OK");
  EXPECT_EQ(DialogButtonName(DialogButton::NoToAll), "NoToAll");
  EXPECT_EQ(DialogButtonResult(DialogButton::Ignore), kModalResultIgnore);
  EXPECT_EQ(DialogButtonResult(DialogButton::YesToAll), kModalResultYesToAll);
  // Help closes no box, so it maps to kModalResultNone rather than to a result.
  EXPECT_EQ(DialogButtonResult(DialogButton::Help), kModalResultNone);
}

TEST(ScriptedDialogProviderTest, RecordsQuestionsAndAnswersFromTheScript) {
  auto scripted = std::make_shared<ScriptedDialogProvider>();
  // Queues a single scripted answer: No, with the check box ticked.
  scripted->Answer(kModalResultNo, true);
  // From here until the end of the test, CurrentDialogProvider returns the scripted provider.
  ScopedDialogProvider scope(scripted);

  MessageBoxRequest question = Box({DialogButton::Yes, DialogButton::No}, DialogButton::Yes);
  question.checkBoxCaption = "Do not ask again";
  MessageBoxAnswer first = CurrentDialogProvider()->ShowMessageBox(question);
  EXPECT_EQ(first.result, kModalResultNo);
  EXPECT_TRUE(first.checked);
  // Script used up: the default answer, as without a user.
  EXPECT_EQ(CurrentDialogProvider()->ShowMessageBox(question).result, kModalResultYes);

  // Requests holds every request asked, including the one answered after the script ran out, which
  // is why two are expected.
  std::vector<MessageBoxRequest> asked = scripted->Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].text, "Copy the data?");
  EXPECT_EQ(asked[0].checkBoxCaption, "Do not ask again");
}

TEST(ScopedDialogProviderTest, RestoresThePreviousProvider) {
  std::shared_ptr<DialogProvider> before = CurrentDialogProvider();
  {
    ScopedDialogProvider scope(std::make_shared<ScriptedDialogProvider>());
    // Inside the scope the current provider must differ from the one saved before it.
    EXPECT_NE(CurrentDialogProvider(), before);
  }
  EXPECT_EQ(CurrentDialogProvider(), before);
}

TEST(HeadlessDialogProviderTest, LogsTheBoxAndAnswersItsDefault) {
  std::vector<std::string> logged;
  // The logger callback collects each line the provider writes instead of printing it.
  HeadlessDialogProvider headless([&](const std::string& line) { logged.push_back(line); });
  MessageBoxRequest request = Box({DialogButton::Yes, DialogButton::No}, DialogButton::No);
  request.caption = "Quorvel";
  request.text = "Line one\r\nline two";
  EXPECT_EQ(headless.ShowMessageBox(request).result, kModalResultNo);
  ASSERT_EQ(logged.size(), 1u);
  // The expected line joins the text's two lines with a space, lists the buttons with the default
  // marked by "*", and ends with the answer given.
  EXPECT_EQ(logged[0], "0.0.0.0 Message box \"Quorvel\": Line one line two [Yes, No*] answered No");
}

#ifdef QUORVEL_HAVE_GTK

// Finds the first widget of type in a container tree.
GtkWidget* FindWidget(GtkWidget* root, GType type) {
  // The type check also matches subclasses; the search is depth-first and stops at the first hit.
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  // The returned list is freed below, but the widgets in it are not unreferenced.
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* item = children; item && !found; item = item->next) found = FindWidget(GTK_WIDGET(item->data), type);
  g_list_free(children);
  return found;
}

// Returns the first toplevel message dialog that is mapped, so a dialog that has been created but
// not yet shown is not answered.
GtkWidget* VisibleMessageDialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* item = windows; item && !dialog; item = item->next)
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) dialog = GTK_WIDGET(item->data);
  g_list_free(windows);
  return dialog;
}

// What the fake user saw; an empty seenTitle means AnswerWhenShown never found a box, so its timer
// is still armed.
struct UserAtTheScreen {
  std::string seenTitle;
  bool sawKeepAbove = false;
};

// Plays the user: once the box is on screen, ticks its check box and presses Enter (activates
// the default button).
gboolean AnswerWhenShown(gpointer data) {
  auto* user = static_cast<UserAtTheScreen*>(data);
  GtkWidget* dialog = VisibleMessageDialog();
  // Returning G_SOURCE_CONTINUE makes GLib call this again at the next 50 ms tick until the box
  // appears.
  if (!dialog) return G_SOURCE_CONTINUE;
  user->seenTitle = gtk_window_get_title(GTK_WINDOW(dialog));
  if (GtkWidget* checkBox = FindWidget(dialog, GTK_TYPE_CHECK_BUTTON))
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checkBox), TRUE);
  // Activating the default button is what pressing Enter does, so the reply must be the default
  // button's result.
  gtk_window_activate_default(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

// A box nobody answers must not hang the test.
gboolean CloseAfterDeadline(gpointer) {
  // Sends the delete response so ShowMessageBox returns; the timer keeps firing until the test
  // removes it.
  if (GtkWidget* dialog = VisibleMessageDialog()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_CONTINUE;
}

TEST(GtkDialogProviderTest, ShowsARealBoxUnderXvfbAndTakesTheAnswer) {
  // GTK opens one display per process; a repeated run reuses the server started the first time.
  static std::string display;
  // On the first run only, the test is skipped without Xvfb, and the display is remembered only
  // after a provider could be created on it.
  if (display.empty()) {
    if (SearchProgramInPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    std::string started = quorvel::testing::StartPrivateXServer("800x600x24");
    ASSERT_FALSE(started.empty()) << "Xvfb did not start";
    ASSERT_TRUE(CreateGtkDialogProvider(started)) << "no GTK display on " << started;
    display = started;
  }
  std::shared_ptr<DialogProvider> gtk = CreateGtkDialogProvider(display);
  ASSERT_TRUE(gtk);

  UserAtTheScreen user;
  // Both timers join the default main context before the blocking call, which runs that context so
  // that they can fire.
  guint answer = g_timeout_add(50, AnswerWhenShown, &user);
  guint deadline = g_timeout_add_seconds(20, CloseAfterDeadline, nullptr);
  MessageBoxRequest request = Box({DialogButton::Yes, DialogButton::No}, DialogButton::No);
  request.caption = "Quorvel question";
  request.checkBoxCaption = "&Do not ask again";
  request.stayOnTop = true;
  MessageBoxAnswer reply = gtk->ShowMessageBox(request);
  // An answer timer that already answered has removed itself; one that never saw a box is still
  // pending and must go before user leaves scope.
  g_source_remove(deadline);
  if (user.seenTitle.empty()) g_source_remove(answer);

  EXPECT_EQ(user.seenTitle, "Quorvel question");
  // The request's default is No, so this fails if Enter did not reach the default button.
  EXPECT_EQ(reply.result, kModalResultNo) << "Enter did not press the default button";
  EXPECT_TRUE(reply.checked);

  // Asked from another thread (as the browser thread does): the box still opens on the main
  // thread, whose loop runs meanwhile.
  UserAtTheScreen secondUser;
  answer = g_timeout_add(50, AnswerWhenShown, &secondUser);
  deadline = g_timeout_add_seconds(20, CloseAfterDeadline, nullptr);
  MessageBoxRequest error = Box({DialogButton::OK}, DialogButton::OK);
  error.kind = DialogKind::Error;
  // The main thread keeps iterating the default context until the worker's call returns, so the
  // box can be served while the worker waits.
  std::atomic<bool> done{false};
  MessageBoxAnswer workerReply;
  std::thread worker([&] {
    workerReply = gtk->ShowMessageBox(error);
    done = true;
    // Without the wakeup, the blocking g_main_context_iteration could wait forever with no event
    // after done was set.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  g_source_remove(deadline);
  if (secondUser.seenTitle.empty()) g_source_remove(answer);
  // An Error box with no caption is expected to be titled "Error".
  EXPECT_EQ(secondUser.seenTitle, "Error");
  EXPECT_EQ(workerReply.result, kModalResultOk);
}

#endif

}  // namespace
}  // namespace quorvel::platform
