/*
 * Downloads the version file on its own thread with cancellation, a time-out and a size limit. It
 * keeps the body in DownloadedText or sets DownloadFailed, then calls the finish callback from
 * that thread.
 */
#include "services/mail/uAutoUpdateThread.h"

#include "config/uLangMessages.h"
#include "platform/Format.h"
#include "platform/HttpClient.h"
#include "services/core/uQuorvelUtily.h"
#include "services/mail/uAutoUpdateVersionFile.h"

namespace quorvel {
namespace {
constexpr const char* kNoClient = "0.0.0.0";
}  // namespace

TAutoUpdateThread::TAutoUpdateThread(TSettings settings, TFinished finished)
    : settings_(std::move(settings)), finished_(std::move(finished)) {}

// Cancel comes first, so the join need not wait out a running download.
TAutoUpdateThread::~TAutoUpdateThread() {
  Cancel();
  Join();
}

// Starts the thread only once; a further call while it is joinable does nothing.
void TAutoUpdateThread::Resume() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TAutoUpdateThread::Join() {
  // Skips joining from the thread itself, which std::thread refuses, as when the finish callback
  // leads back here.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TAutoUpdateThread::Log(uint8_t level, const std::string& text) const {
  if (settings_.OnLog) settings_.OnLog(settings_.Sender, level, text);
}

void TAutoUpdateThread::Execute() {
  Log(1, Format("%s AutoUpdate service: downloading version file %s", {kNoClient, settings_.Url}));
  DownloadedText.clear();
  platform::HttpRequestOptions options;
  options.userAgent = kAutoUpdateUserAgent;
  options.connectTimeout = kAutoUpdateConnectTimeout;
  options.totalTimeout = settings_.Timeout;
  options.maxBodyBytes = kMaxVersionFileBytes;
  options.caFile = settings_.CAFile;
  options.cancel = &cancel_;
  platform::HttpResponse response = platform::HttpGet(settings_.Url, options);
  if (response.Ok()) {
    DownloadedText = std::move(response.body);
  } else {
    DownloadFailed = true;
    Log(1, Format("%s AutoUpdate service: error while downloading version file: %s", {kNoClient, response.errorText}));
    // A download ended because the program stops is nothing to tell the user about.
    if (settings_.ShowWarnings && response.error != platform::HttpFetchError::Cancelled) {
      std::string text = settings_.Messages ? settings_.Messages->GetMessage("autoupdate_error_downloading") : "%s";
      LocalizedMessageDlg(Format(text, {response.errorText}), TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "Yes",
                          settings_.Messages);
    }
  }
  // Called after both success and failure, from the worker thread, so the owner always learns that
  // the download ended.
  if (finished_) finished_(this);
}

}  // namespace quorvel
