#include "services/desktop/uBrowserService.h"

#include <algorithm>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/SocketAddress.h"
#include "platform/AppLifecycle.h"
#include "platform/DesktopSession.h"
#include "platform/EventLoop.h"
#include "platform/Format.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {
namespace {

constexpr const char* kNoClient = platform::kNoClientAddress;

}  // namespace

TBrowserService::TBrowserService(TQuorvelServiceList& owner)
    : TQuorvelService(owner), OnCloseMainForm(platform::RequestMainFormClose),
      lifeline_(std::make_shared<TLifeline>(TLifeline{this})) {}

TBrowserService::~TBrowserService() {
  // Launch threads may still post their end; it must find nobody.
  lifeline_.reset();
  threads_.clear();
}

bool TBrowserService::Start() {
  ShowWarnings = Ini->Warnings.BrowserService;
  if (Ini->Browser.OpenUrl) OpenBrowser(Owner.HomePageUrl);
  return true;
}

void TBrowserService::Stop() {
  stopping_ = true;
  if (Ini && Ini->Browser.OpenUrl && Ini->Browser.CloseOnShutDown) CloseBrowser();
  for (auto& thread : threads_) thread->Cancel();
  for (auto& thread : threads_) thread->Join();
  threads_.clear();
}

void TBrowserService::OpenBrowser(const std::string& url) {
  if (!Ini) return;
  // Every browser started here (the desktop's default one or [Browser] Path) opens windows:
  // without a display it would end at once and, watched, take the program with it.
  if (!platform::DisplayPresent()) {
    std::string homePage = Owner.EnvVars.Expand(url.empty() ? Ini->Browser.Url : url);
    Log(1, Format("%s The home page %s is not opened: no display is available", {kNoClient, homePage}));
    return;
  }
  try {
    TBrowserThread::TSettings settings;
    settings.Ini = Ini;
    settings.Messages = Messages;
    settings.EnvVars = &Owner.EnvVars;
    settings.OnLog = OnLog;
    settings.Sender = this;
    settings.UrlOverride = url;
    // The delay is for the first launch of the program's life only; later requests open at once.
    if (!firstLaunchDone_) settings.WaitBeforeOpen = std::chrono::milliseconds(std::max(0, Ini->Browser.WaitBeforeOpen));
    firstLaunchDone_ = true;
    settings.HandOffExitWindow = HandOffExitWindow;
    settings.WindowWait = WindowWait;
    std::weak_ptr<TLifeline> lifeline = lifeline_;
    auto finished = [lifeline](TBrowserThread* thread, TBrowserLaunchOutcome outcome) {
      platform::EventLoop::Main().Post([lifeline, thread, outcome = std::move(outcome)] {
        if (auto alive = lifeline.lock()) alive->service->BrowserThreadTerminated(thread, outcome);
      });
    };
    auto thread = std::make_unique<TBrowserThread>(std::move(settings), BrowserProcessId, std::move(finished));
    thread->Resume();
    threads_.push_back(std::move(thread));
  } catch (const std::exception& error) {
    Log(2, Format("%s Cannot start the browser thread: %s", {kNoClient, error.what()}));
  }
}

void TBrowserService::CloseBrowser() {
  for (auto& thread : threads_) thread->CloseBrowser();
}

void TBrowserService::BrowserThreadTerminated(TBrowserThread* thread, const TBrowserLaunchOutcome& outcome) {
  auto found = std::find_if(threads_.begin(), threads_.end(), [thread](const auto& known) { return known.get() == thread; });
  if (found == threads_.end()) return;
  (*found)->Join();
  threads_.erase(found);
  // When the browser that ended was the newest, the newest one still running is watched now.
  for (auto newest = threads_.rbegin(); newest != threads_.rend(); ++newest) {
    pid_t expected = 0;
    if (pid_t pid = (*newest)->BrowserPid()) {
      BrowserProcessId.compare_exchange_strong(expected, pid);
      break;
    }
  }
  if (stopping_) return;
  if (!outcome.ErrorText.empty() && ShowWarnings)
    LocalizedMessageDlg(outcome.ErrorText, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "OK", Messages);
  // The program stays: the user opens the page by hand instead of seeing the program vanish.
  if (!outcome.EndedEarlyText.empty() && ShowWarnings)
    LocalizedMessageDlg(outcome.EndedEarlyText, TMsgDlgType::Warning, {TMsgDlgBtn::OK}, "", "OK", Messages);
  if (outcome.BrowserClosed) AskBeforeShutdown();
}

void TBrowserService::AskBeforeShutdown() {
  if (Ini->Shutdown.ShowBrowserMessage) {
    int answer = LocalizedMessageDlg(Messages->GetMessage("product_shutdown_browser_text"), TMsgDlgType::Confirmation,
                                     {TMsgDlgBtn::Yes, TMsgDlgBtn::No},
                                     Messages->GetMessage("product_shutdown_browser_caption"), "Yes", Messages);
    if (answer != kModalResultYes) {
      Log(1, Format("%s Browser showdown has been stopped.", {kNoClient}));
      return;
    }
  }
  // The program may have begun to stop while the question was open.
  if (!stopping_) CloseMainForm();
}

void TBrowserService::CloseMainForm() {
  try {
    if (OnCloseMainForm) OnCloseMainForm();
  } catch (...) {
  }
}

bool TBrowserService::ConfirmTimeoutShutdown() {
  if (!Ini || !Ini->Shutdown.ShowTimeOutMessage) return true;
  std::string question = Messages ? Messages->GetMessage("product_shutdown_timeout") : std::string();
  int answer = LocalizedMessageDlg(question, TMsgDlgType::Confirmation, {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes",
                                   Messages);
  if (answer == kModalResultNo) return true;
  Log(1, Format("%s Timeout shutdown has been stopped.", {kNoClient}));
  return false;
}

}  // namespace quorvel
