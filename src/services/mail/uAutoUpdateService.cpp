/*
 * Decides at each start whether an update check is due, downloads the version file on a worker
 * thread, and then, on the main thread, compares its version with the running one and offers the
 * download address. Start counts the start in the project's key, asks first when configured, and
 * launches TAutoUpdateThread. It then either returns at once or pumps messages until CheckFinished
 * sets CheckDone. The thread's finish callback reaches the service only through a weak lifeline
 * posted to the main event loop, so a destroyed service is never called.
 */
#include "services/mail/uAutoUpdateService.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/EventLoop.h"
#include "platform/Format.h"
#include "platform/HttpClient.h"
#include "platform/ShellOpen.h"
#include "services/core/uQuorvelUtily.h"
#include "services/mail/uAutoUpdateVersionFile.h"

namespace quorvel {
namespace {

constexpr const char* kNoClient = "0.0.0.0";
constexpr const char* kProjectKey = "AutoUpdate";
constexpr const char* kStartsValue = "Starts";
constexpr const char* kTimeValue = "Time";
constexpr const char* kDaysValue = "Days";
constexpr const char* kNotAskAgainValue = "NotAskAgain";
// Values of CheckEveryType: count program starts, or count days.
constexpr int32_t kCountStarts = 0;
constexpr int32_t kCountDays = 1;
constexpr double kSecondsPerDay = 86400.0;
// Shown under the description's text, so the user sees where the answer Yes leads.
constexpr const char* kDownloadAddressKey = "autoupdate_download_address";
constexpr const char* kDownloadAddressText = "Download address: %s";

const TAutoUpdateSection kNoSettings{};

// The double's raw bytes in this machine's byte order, as stored in the Time and Days values.
std::string DateTimeBytes(TDateTime value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

// Whole days since 1899-12-30 plus the local time of day as a fraction: 1900-01-01 at 12:00 gives
// 2 + 0.5 = 2.5.
TDateTime LocalDateTimeNow() {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(system_clock::now());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const sys_days date = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                        day{static_cast<unsigned>(local.tm_mday)};
  const sys_days epoch = year{1899} / December / day{30};
  const double secondsOfDay = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  return static_cast<double>((date - epoch).count()) + secondsOfDay / kSecondsPerDay;
}

// The lifeline lives exactly as long as the service; callbacks hold only weak copies of it.
TAutoUpdateService::TAutoUpdateService(TQuorvelServiceList& owner)
    : TQuorvelService(owner), lifeline_(std::make_shared<TLifeline>(TLifeline{this})) {}

TAutoUpdateService::~TAutoUpdateService() { Stop(); }

const TAutoUpdateSection& TAutoUpdateService::Settings() const { return Ini ? Ini->AutoUpdate : kNoSettings; }

// Returns true unless a foreground check ends with the user accepting the download offer.
// Background checks return true at once and report later.
bool TAutoUpdateService::Start() {
  if (!Ini) return true;
  const TAutoUpdateSection& settings = Settings();
  // 1. The project's key; a user who asked never to be asked again is left alone.
  if (!OpenProjectKey(kProjectKey, true) || Registry.ReadBool(kNotAskAgainValue)) return true;
  // 2. The counters run even when the check is off.
  const bool due = IsCheckDue();
  Registry.CloseKey();
  if (!due) return true;
  // 3.
  ShowWarnings = Ini->Warnings.AutoUpdateService;
  if (!settings.Start) return true;
  // 4.
  if (settings.AskUserForUpdate) {
    Log(1, Format("%s AutoUpdate service: asking user for update", {kNoClient}));
    const std::string caption = Messages ? Messages->GetMessage("autoupdate_askuserforupdate_caption") : "";
    const std::string text = Messages ? Messages->GetMessage("autoupdate_askuserforupdate_text") : "";
    if (Ask(caption, text) != kModalResultYes) return true;
  }
  // 5.
  UpdateResult = true;
  CheckDone = false;
  TAutoUpdateThread::TSettings download;
  download.Url = Owner.EnvVars.Expand(settings.CheckURL);
  download.CAFile = Owner.EnvVars.Expand(settings.CAFile);
  // No time-out would let a server that never answers hold the start for good.
  download.Timeout = std::chrono::milliseconds(settings.Timeout > 0 ? settings.Timeout : kNoSettings.Timeout);
  download.Messages = Messages;
  download.ShowWarnings = ShowWarnings;
  download.OnLog = OnLog;
  download.Sender = this;
  std::weak_ptr<TLifeline> lifeline = lifeline_;
  // Runs on the worker thread and only posts, so CheckFinished runs on the main thread, and only
  // while the lifeline still exists.
  thread_ = std::make_unique<TAutoUpdateThread>(std::move(download), [lifeline](TAutoUpdateThread* thread) {
    platform::EventLoop::Main().Post([lifeline, thread] {
      if (auto alive = lifeline.lock()) alive->service->CheckFinished(thread);
    });
  });
  thread_->Resume();
  // 6.
  if (settings.Background) return true;
  while (!CheckDone) platform::ProcessMessagesAndSleep();
  return UpdateResult;
}

void TAutoUpdateService::Stop() {
  if (!thread_) return;
  thread_->Cancel();
  thread_->Join();
  thread_.reset();
}

// In starts mode, "Starts" is read (absent counts as 1) and rewritten one higher. With CheckEvery
// 3, the first two starts write 2 and 3, and the third, reading 3, is due. In days mode, "Time" is
// rewritten with now on each call, so the gap runs from the previous start, and an absent Time
// counts as 0. Any other type is never due. A due check stores now in "Days" and resets Starts to
// 1.
bool TAutoUpdateService::IsCheckDue() {
  const TAutoUpdateSection& settings = Settings();
  const TDateTime now = Now();
  bool due = false;
  if (settings.CheckEveryType == kCountStarts) {
    const int32_t starts = Registry.ReadInteger(kStartsValue).value_or(1);
    Registry.WriteInteger(kStartsValue, starts + 1);
    due = starts >= settings.CheckEvery;
  } else if (settings.CheckEveryType == kCountDays) {
    TDateTime previous = 0;
    // Only a value of exactly a double's size is read back; anything else counts as 0.
    if (std::optional<std::string> bytes = Registry.ReadBinaryData(kTimeValue); bytes && bytes->size() == sizeof previous)
      std::memcpy(&previous, bytes->data(), sizeof previous);
    Registry.WriteBinaryData(kTimeValue, DateTimeBytes(now));
    due = now >= previous + settings.CheckEvery;
  }
  if (due) {
    Registry.WriteBinaryData(kDaysValue, DateTimeBytes(now));
    Registry.WriteInteger(kStartsValue, 1);
  }
  return due;
}

// A callback for a thread already stopped or replaced is ignored. Join waits for the thread to
// return from Execute after its callback. CheckDone is set even after a failed download, so a
// foreground Start stops waiting.
void TAutoUpdateService::CheckFinished(TAutoUpdateThread* thread) {
  if (!thread_ || thread_.get() != thread) return;
  thread_->Join();
  // A failed download was reported by the thread; there is nothing to read.
  if (!thread_->DownloadFailed) EvaluateVersionFile(thread_->DownloadedText);
  thread_.reset();
  CheckDone = true;
}

// Parses the file in the user's language, then in the fallback language. A file that still fails
// to parse, lacks a title or text, or gives no http or https address is reported and offers
// nothing.
void TAutoUpdateService::EvaluateVersionFile(const std::string& text) {
  const TAutoUpdateSection& settings = Settings();
  // 1. The user's language, else English.
  std::optional<TVersionFileDescription> description =
      ParseVersionFile(text, Messages ? Messages->Language : std::string(kFallbackLanguage));
  if (!description) description = ParseVersionFile(text, kFallbackLanguage);
  if (!description) {
    Log(1, Format("%s AutoUpdate service is unable to parse the version file", {kNoClient}));
    if (ShowWarnings) ErrorBox("autoupdate_error_parsing");
    return;
  }
  // 2. Title, text and an address that may be opened.
  const bool addressUsable = platform::IsHttpUrl(description->Url);
  if (!description->Url.empty() && !addressUsable)
    Log(1, Format("%s AutoUpdate service: the download address %s is not an http or https address and is never opened",
                  {kNoClient, description->Url}));
  if (description->Title.empty() || description->Text.empty() || !addressUsable) {
    Log(1, Format("%s AutoUpdate service: the data in the version file aren't valid", {kNoClient}));
    if (ShowWarnings) ErrorBox("autoupdate_error_invalid_xml");
    return;
  }
  // 3.
  Log(2, Format("%s AutoUpdate service: comparing versions: %s %s", {kNoClient, description->Version, settings.CurrentVersion}));
  // Positive when the running version is newer and zero when they are equal; only an older running
  // version leads to the offer.
  const int order = CompareVersions(settings.CurrentVersion, description->Version);
  if (order > 0) {
    Log(1, Format("%s AutoUpdate service: the version the user is running is newer than the version on the update server",
                  {kNoClient}));
    return;
  }
  if (order == 0) {
    Log(2, Format("%s AutoUpdate service: the installed version is the latest available", {kNoClient}));
    // The same-version notice is shown only to projects that ask before checking.
    if (settings.AskUserForUpdate && Messages)
      LocalizedMessageDlg(Messages->GetMessage("autoupdate_sameversion_text"), TMsgDlgType::Information,
                          {TMsgDlgBtn::OK}, Messages->GetMessage("autoupdate_sameversion_caption"),
                          settings.AskUserForUpdateDefaultButton, Messages);
    return;
  }
  Log(2, Format("%s AutoUpdate service: the installed version isn't the latest available", {kNoClient}));
  Log(2, Format("%s AutoUpdate service: asking user for downloading the latest version", {kNoClient}));
  // Falls back to the built-in text when there are no messages, so the address line is shown
  // either way.
  const std::string addressLine =
      Format(Messages ? Messages->GetMessageOrBuiltIn(kDownloadAddressKey, kDownloadAddressText) : kDownloadAddressText,
             {description->Url});
  if (Ask(description->Title, description->Text + "\r\n\r\n" + addressLine) != kModalResultYes) return;
  // Accepting makes a foreground Start return false, whether or not the address then opens.
  UpdateResult = false;
  OpenDownloadAddress(description->Url);
}

// Results above kShellOpenErrorLimit mean success. A lower one, say 2, becomes the key
// "shellexecute_error_2", which is logged in the fallback language and shown in the user's
// language under the general error text.
void TAutoUpdateService::OpenDownloadAddress(const std::string& url) {
  const int result = platform::ShellOpenDocument(url);
  if (result > platform::kShellOpenErrorLimit) return;
  const std::string key = "shellexecute_error_" + std::to_string(result);
  const std::string english = Messages ? Messages->Lookup(kFallbackLanguage, key, false) : std::string();
  Log(1, Format("%s Error opening download URL %s: %s", {kNoClient, url, english}));
  if (ShowWarnings && Messages)
    LocalizedMessageDlg(Messages->GetMessage("autoupdate_error_downloadurl") + "\r\n" + Messages->GetMessage(key),
                        TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "Yes", Messages);
}

// The project key is reopened here because Start has already closed it; the default button comes
// from the settings.
int TAutoUpdateService::Ask(const std::string& caption, const std::string& text) {
  TDialogEx dialog(Messages);
  dialog.Text = text;
  dialog.Caption = caption;
  dialog.DlgType = TMsgDlgType::Confirmation;
  dialog.Buttons = {TMsgDlgBtn::Yes, TMsgDlgBtn::No};
  dialog.DefaultButton = Settings().AskUserForUpdateDefaultButton;
  dialog.StayOnTop = true;
  dialog.CheckBoxCaption = Messages ? Messages->GetMessage("autoupdate_ask_again") : "";
  const int answer = dialog.Execute();
  if (dialog.Checked && OpenProjectKey(kProjectKey, true)) {
    Registry.WriteBool(kNotAskAgainValue, true);
    Registry.CloseKey();
  }
  return answer;
}

void TAutoUpdateService::ErrorBox(const std::string& key) const {
  // Without messages, the key itself is shown as the text.
  LocalizedMessageDlg(Messages ? Messages->GetMessage(key) : key, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "Yes",
                      Messages);
}

}  // namespace quorvel
