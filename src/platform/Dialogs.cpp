/*
 * Answers questions about dialog buttons and message boxes, and holds the headless and scripted
 * providers plus the process-wide provider slot. One table indexed by DialogButton feeds the
 * button name, result and caption lookups and the answer shown by DescribeMessageBox. The headless
 * provider describes each box with the DismissAnswer result and writes that line to stderr and its
 * log sink. The scripted provider records every request and pops queued answers, falling back to
 * DismissAnswer for boxes and to nothing for folders and run-as forms. CurrentDialogProvider and
 * SetDialogProvider share one slot guarded by one mutex.
 */
#include "platform/Dialogs.h"

#include <array>
#include <cstdio>
#include <utility>

#include "platform/Strings.h"

namespace quorvel::platform {
namespace {

// One row of kButtons: the English name used in descriptions, the modal result the button gives,
// and its caption with "&" before the access key.
struct ButtonFacts {
  std::string_view name;
  int result;
  std::string_view caption;
};

// Indexed by DialogButton.
constexpr std::array<ButtonFacts, 11> kButtons = {{
    {"Yes", kModalResultYes, "&Yes"},
    {"No", kModalResultNo, "&No"},
    {"OK", kModalResultOk, "OK"},
    {"Cancel", kModalResultCancel, "Cancel"},
    {"Abort", kModalResultAbort, "&Abort"},
    {"Retry", kModalResultRetry, "&Retry"},
    {"Ignore", kModalResultIgnore, "&Ignore"},
    {"All", kModalResultAll, "&All"},
    {"NoToAll", kModalResultNoToAll, "N&o to All"},
    {"YesToAll", kModalResultYesToAll, "Yes to &All"},
    {"Help", kModalResultNone, "&Help"},
}};

// The enumerator's value indexes kButtons directly, so button must be one of the enumerators, and
// a new button needs its row at the same position as its enumerator.
const ButtonFacts& FactsOf(DialogButton button) { return kButtons[static_cast<size_t>(button)]; }

// Linear scan; a button listed more than once still just counts as present.
bool HasButton(const MessageBoxRequest& request, DialogButton button) {
  for (const DialogButtonSpec& spec : request.buttons)
    if (spec.button == button) return true;
  return false;
}

// "\r\n" is replaced first so a Windows line break becomes one space ("a\r\nb" gives "a b", not "a
// b"); a lone "\r" or "\n" then becomes one space each.
std::string SingleLine(std::string_view text) {
  return ReplaceAll(ReplaceAll(ReplaceAll(text, "\r\n", " "), "\n", " "), "\r", " ");
}

// Guards CurrentProviderSlot; both live in functions so they are built on first use, whatever
// order other statics start in.
std::mutex& CurrentProviderMutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts as a headless provider with no log sink, so lookups made before any SetDialogProvider
// still get a provider.
std::shared_ptr<DialogProvider>& CurrentProviderSlot() {
  static std::shared_ptr<DialogProvider> provider = std::make_shared<HeadlessDialogProvider>();
  return provider;
}

}  // namespace

std::string_view DialogButtonName(DialogButton button) { return FactsOf(button).name; }
int DialogButtonResult(DialogButton button) { return FactsOf(button).result; }
std::string_view DialogButtonDefaultCaption(DialogButton button) { return FactsOf(button).caption; }

// Custom falls out of the switch and gets the program's name as its title.
std::string_view DialogKindDefaultCaption(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return "Warning";
    case DialogKind::Error:
      return "Error";
    case DialogKind::Information:
      return "Information";
    case DialogKind::Confirmation:
      return "Confirm";
    case DialogKind::Custom:
      break;
  }
  return "Quorvel";
}

// When several buttons are marked default, the first one in the list wins.
std::optional<DialogButton> DefaultButtonOf(const MessageBoxRequest& request) {
  for (const DialogButtonSpec& spec : request.buttons)
    if (spec.isDefault) return spec.button;
  return std::nullopt;
}

// Example: Yes and No with no default gives No (7); Yes and Help gives Cancel (2) even though the
// box has no Cancel button; checked is always false.
MessageBoxAnswer DismissAnswer(const MessageBoxRequest& request) {
  if (std::optional<DialogButton> button = DefaultButtonOf(request)) return {DialogButtonResult(*button), false};
  for (DialogButton fallback : {DialogButton::Cancel, DialogButton::No, DialogButton::OK})
    if (HasButton(request, fallback)) return {DialogButtonResult(fallback), false};
  return {kModalResultCancel, false};
}

// Example: a Confirmation box with an empty caption, text "Save?", Yes as default and No, answered
// 7, gives: Message box "Confirm": Save? [Yes*, No] answered No. A result of kModalResultNone, or
// one no row gives, stays "none"; Help's row is skipped because its result is None.
std::string DescribeMessageBox(const MessageBoxRequest& request, const MessageBoxAnswer& answer) {
  std::string buttons;
  for (const DialogButtonSpec& spec : request.buttons) {
    if (!buttons.empty()) buttons += ", ";
    buttons += DialogButtonName(spec.button);
    if (spec.isDefault) buttons += "*";
  }
  std::string answered = "none";
  for (const ButtonFacts& facts : kButtons)
    if (facts.result == answer.result && answer.result != kModalResultNone) answered = facts.name;
  std::string caption = request.caption.empty() ? std::string(DialogKindDefaultCaption(request.kind)) : request.caption;
  std::string line = "Message box \"" + SingleLine(caption) + "\": " + SingleLine(request.text) + " [" + buttons + "]";
  if (!request.checkBoxCaption.empty()) line += " [check box \"" + SingleLine(request.checkBoxCaption) + "\"]";
  return line + " answered " + answered;
}

HeadlessDialogProvider::HeadlessDialogProvider(LogSink log) : log_(std::move(log)) {}

MessageBoxAnswer HeadlessDialogProvider::ShowMessageBox(const MessageBoxRequest& request) {
  MessageBoxAnswer answer = DismissAnswer(request);
  std::string line = DescribeMessageBox(request, answer);
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (log_) log_("0.0.0.0 " + line);
  return answer;
}

// Always nothing: there is no display to show a chooser on.
std::optional<std::string> HeadlessDialogProvider::ChooseFolder(const FolderChoiceRequest& request) {
  std::string line = "Folder choice \"" + request.caption + "\": no display to ask on, so no folder was chosen";
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (log_) log_("0.0.0.0 " + line);
  return std::nullopt;
}

void ScriptedDialogProvider::Answer(MessageBoxAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(answer);
}

// The request is recorded before answering, so Requests() also lists boxes that fell back to
// DismissAnswer; queued answers are used in FIFO order, whatever box asks.
MessageBoxAnswer ScriptedDialogProvider::ShowMessageBox(const MessageBoxRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (script_.empty()) return DismissAnswer(request);
  MessageBoxAnswer answer = script_.front();
  script_.pop_front();
  return answer;
}

void ScriptedDialogProvider::AnswerFolder(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  folderScript_.push_back(std::move(folder));
}

// A queued nullopt and an empty queue both come back as a cancelled choice.
std::optional<std::string> ScriptedDialogProvider::ChooseFolder(const FolderChoiceRequest& request) {
  std::lock_guard lock(mutex_);
  folderRequests_.push_back(request);
  if (folderScript_.empty()) return std::nullopt;
  std::optional<std::string> answer = folderScript_.front();
  folderScript_.pop_front();
  return answer;
}

std::vector<FolderChoiceRequest> ScriptedDialogProvider::FolderRequests() const {
  std::lock_guard lock(mutex_);
  return folderRequests_;
}

// Base behaviour: a provider that overrides only ShowMessageBox answers folder choices and run-as
// forms with nothing.
std::optional<std::string> DialogProvider::ChooseFolder(const FolderChoiceRequest&) { return std::nullopt; }

std::optional<RunAsFormAnswer> DialogProvider::AskRunAs(const RunAsFormRequest&) { return std::nullopt; }

std::optional<RunAsFormAnswer> HeadlessDialogProvider::AskRunAs(const RunAsFormRequest& request) {
  std::string line = "Run-as form \"" + request.caption + "\": no display to ask on, so it was cancelled";
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (log_) log_("0.0.0.0 " + line);
  return std::nullopt;
}

void ScriptedDialogProvider::AnswerRunAs(std::optional<RunAsFormAnswer> answer) {
  std::lock_guard lock(mutex_);
  runAsScript_.push_back(std::move(answer));
}

// Same queue rule as folder choices: an empty queue or a queued nullopt means the form was
// cancelled.
std::optional<RunAsFormAnswer> ScriptedDialogProvider::AskRunAs(const RunAsFormRequest& request) {
  std::lock_guard lock(mutex_);
  runAsRequests_.push_back(request);
  if (runAsScript_.empty()) return std::nullopt;
  std::optional<RunAsFormAnswer> answer = std::move(runAsScript_.front());
  runAsScript_.pop_front();
  return answer;
}

std::vector<RunAsFormRequest> ScriptedDialogProvider::RunAsRequests() const {
  std::lock_guard lock(mutex_);
  return runAsRequests_;
}

// Returns a copy taken under the lock, so a test can inspect it while other threads are still
// asking.
std::vector<MessageBoxRequest> ScriptedDialogProvider::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The log sink reaches only the headless fallback; the GTK provider is built without it.
std::shared_ptr<DialogProvider> CreateDesktopDialogProvider(HeadlessDialogProvider::LogSink log) {
  if (std::shared_ptr<DialogProvider> gtk = CreateGtkDialogProvider()) return gtk;
  return std::make_shared<HeadlessDialogProvider>(std::move(log));
}

// Returns a copy of the pointer taken under the lock, so the caller keeps the provider alive even
// if SetDialogProvider replaces it meanwhile.
std::shared_ptr<DialogProvider> CurrentDialogProvider() {
  std::lock_guard lock(CurrentProviderMutex());
  return CurrentProviderSlot();
}

// A null provider is replaced by a headless one without a log sink, so the slot is never empty;
// the previous provider is returned for ScopedDialogProvider to put back.
std::shared_ptr<DialogProvider> SetDialogProvider(std::shared_ptr<DialogProvider> provider) {
  if (!provider) provider = std::make_shared<HeadlessDialogProvider>();
  std::lock_guard lock(CurrentProviderMutex());
  return std::exchange(CurrentProviderSlot(), std::move(provider));
}

}  // namespace quorvel::platform
