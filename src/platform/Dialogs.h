#pragma once
// Message boxes. The program asks through the current DialogProvider: real GTK dialogs when a
// display is present, a headless provider (log, stderr, default answer) without one, and a
// scripted provider that tests put in place to see what was asked and to give the answers.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

enum class DialogKind { Warning, Error, Information, Confirmation, Custom };

// In the order the buttons appear in a box.
enum class DialogButton { Yes, No, OK, Cancel, Abort, Retry, Ignore, All, NoToAll, YesToAll, Help };

// Results of a box, by the button that closed it.
inline constexpr int kModalResultNone = 0;
inline constexpr int kModalResultOk = 1;
inline constexpr int kModalResultCancel = 2;
inline constexpr int kModalResultAbort = 3;
inline constexpr int kModalResultRetry = 4;
inline constexpr int kModalResultIgnore = 5;
inline constexpr int kModalResultYes = 6;
inline constexpr int kModalResultNo = 7;
inline constexpr int kModalResultAll = 8;
inline constexpr int kModalResultNoToAll = 9;
inline constexpr int kModalResultYesToAll = 10;

// "Yes", "No", "OK", "Cancel", "Abort", "Retry", "Ignore", "All", "NoToAll", "YesToAll", "Help".
std::string_view DialogButtonName(DialogButton button);
// The result a button gives; Help gives none (it does not close the box).
int DialogButtonResult(DialogButton button);
// English caption with "&" before the access key.
std::string_view DialogButtonDefaultCaption(DialogButton button);
// Title of a box whose caption was left empty.
std::string_view DialogKindDefaultCaption(DialogKind kind);

struct DialogButtonSpec {
  DialogButton button = DialogButton::OK;
  std::string caption;  // "&" marks the access key, "&&" is a literal "&"
  bool isDefault = false;
};

struct MessageBoxRequest {
  DialogKind kind = DialogKind::Information;
  std::string caption;  // empty: DialogKindDefaultCaption(kind)
  std::string text;     // lines separated by "\n" or "\r\n"
  std::vector<DialogButtonSpec> buttons;
  bool focusDefault = false;    // the default button also takes the keyboard focus
  std::string checkBoxCaption;  // non-empty: a check box is shown
  bool stayOnTop = false;
  int left = -1;  // -1: centred
  int top = -1;
  int helpContext = 0;
  std::string helpFile;
};

struct MessageBoxAnswer {
  int result = kModalResultNone;
  bool checked = false;
};

// The button marked default, if any.
std::optional<DialogButton> DefaultButtonOf(const MessageBoxRequest& request);
// The answer of a box closed without choosing (Escape, the window's close button, no user):
// the default button when there is one, else Cancel, No or OK in that order of preference.
MessageBoxAnswer DismissAnswer(const MessageBoxRequest& request);
// One line describing a box and its answer, for logs and stderr.
std::string DescribeMessageBox(const MessageBoxRequest& request, const MessageBoxAnswer& answer);

// Asking the user for a folder (where an engine's data is to be copied).
struct FolderChoiceRequest {
  std::string caption;
  std::string title;        // the explanation above the folder tree
  std::string startFolder;  // empty: the home folder
};

// The run-as form: under which account a program that needs administrator rights is to run.
struct RunAsFormRequest {
  std::string caption;
  std::string message;
  std::string currentUserOption;  // "&" marks the access key
  std::string otherUserOption;
  std::string userNameLabel;
  std::string passwordLabel;
  std::string domainLabel;
  std::string okCaption;
  std::string cancelCaption;
  std::string userName;  // filled in when the form opens
  std::string domain;
};

struct RunAsFormAnswer {
  bool runAsOther = true;  // false: the current user
  std::string userName;
  std::string password;  // the caller wipes it (WipeString) once used
  std::string domain;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Shows the box modally and returns how it was closed. Callable from any thread.
  virtual MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) = 0;
  // The folder chosen, or nothing when the user cancelled or nobody can be asked.
  virtual std::optional<std::string> ChooseFolder(const FolderChoiceRequest& request);
  // The form closed with OK, or nothing when it was cancelled or nobody can be asked.
  virtual std::optional<RunAsFormAnswer> AskRunAs(const RunAsFormRequest& request);
};

// No display: writes the box to stderr and to the log sink, answers as DismissAnswer.
class HeadlessDialogProvider : public DialogProvider {
 public:
  using LogSink = std::function<void(const std::string&)>;
  explicit HeadlessDialogProvider(LogSink log = {});
  MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
  std::optional<std::string> ChooseFolder(const FolderChoiceRequest& request) override;
  std::optional<RunAsFormAnswer> AskRunAs(const RunAsFormRequest& request) override;

 private:
  LogSink log_;
  std::mutex mutex_;
};

// For tests: records every request and answers from a queue; with the queue empty it answers
// as the headless provider does.
class ScriptedDialogProvider : public DialogProvider {
 public:
  void Answer(MessageBoxAnswer answer);
  void Answer(int result, bool checked = false) { Answer(MessageBoxAnswer{result, checked}); }
  MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
  std::vector<MessageBoxRequest> Requests() const;
  // Folder choices are answered from their own queue (nothing: cancelled); empty, cancelled.
  void AnswerFolder(std::optional<std::string> folder);
  std::optional<std::string> ChooseFolder(const FolderChoiceRequest& request) override;
  std::vector<FolderChoiceRequest> FolderRequests() const;
  // Run-as forms likewise (nothing: cancelled); empty, cancelled.
  void AnswerRunAs(std::optional<RunAsFormAnswer> answer);
  std::optional<RunAsFormAnswer> AskRunAs(const RunAsFormRequest& request) override;
  std::vector<RunAsFormRequest> RunAsRequests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<MessageBoxAnswer> script_;
  std::vector<MessageBoxRequest> requests_;
  std::deque<std::optional<std::string>> folderScript_;
  std::vector<FolderChoiceRequest> folderRequests_;
  std::deque<std::optional<RunAsFormAnswer>> runAsScript_;
  std::vector<RunAsFormRequest> runAsRequests_;
};

// Real dialogs. Returns nothing when GTK is not built in or no display can be opened.
// displayName empty: the display named by the environment. Must be called on the main thread,
// which must then run the GLib main loop for boxes asked from other threads.
std::shared_ptr<DialogProvider> CreateGtkDialogProvider(const std::string& displayName = "");

// The GTK provider when a display is available, else the headless one writing to log.
std::shared_ptr<DialogProvider> CreateDesktopDialogProvider(HeadlessDialogProvider::LogSink log = {});

// The provider every message box of the program goes through; headless until one is set.
std::shared_ptr<DialogProvider> CurrentDialogProvider();
// Replaces the current provider and returns the previous one.
std::shared_ptr<DialogProvider> SetDialogProvider(std::shared_ptr<DialogProvider> provider);

// Puts a provider in place for the lifetime of this object (tests).
class ScopedDialogProvider {
 public:
  explicit ScopedDialogProvider(std::shared_ptr<DialogProvider> provider)
      : previous_(SetDialogProvider(std::move(provider))) {}
  ~ScopedDialogProvider() { SetDialogProvider(std::move(previous_)); }
  ScopedDialogProvider(const ScopedDialogProvider&) = delete;
  ScopedDialogProvider& operator=(const ScopedDialogProvider&) = delete;

 private:
  std::shared_ptr<DialogProvider> previous_;
};

}  // namespace quorvel::platform
