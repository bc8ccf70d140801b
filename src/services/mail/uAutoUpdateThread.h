#pragma once
// The download of the update check's version file, on a thread of its own so the program's
// messages go on meanwhile. Only http and https are spoken (also after a redirect), the
// certificate is checked, the whole download has a time-out and the file a size limit, so an
// update server that trickles bytes or sends without end cannot hold up the program's start.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "services/core/uQuorvelService.h"

namespace quorvel {

class TLangMessages;

inline constexpr const char* kAutoUpdateUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; Quorvel AutoUpdate)";
inline constexpr std::chrono::milliseconds kAutoUpdateConnectTimeout{5000};

class TAutoUpdateThread {
 public:
  struct TSettings {
    std::string Url;
    std::string CAFile;
    std::chrono::milliseconds Timeout{30'000};
    const TLangMessages* Messages = nullptr;
    bool ShowWarnings = true;
    TQuorvelLogEvent OnLog;
    const void* Sender = nullptr;
  };
  // Called on the thread as its last action.
  using TFinished = std::function<void(TAutoUpdateThread* thread)>;

  TAutoUpdateThread(TSettings settings, TFinished finished);
  // Cancels a download still going and waits for the thread.
  ~TAutoUpdateThread();
  TAutoUpdateThread(const TAutoUpdateThread&) = delete;
  TAutoUpdateThread& operator=(const TAutoUpdateThread&) = delete;

  void Resume();
  void Cancel() { cancel_ = true; }
  void Join();

  // Read once the thread has finished.
  std::string DownloadedText;
  bool DownloadFailed = false;

 private:
  void Execute();
  void Log(uint8_t level, const std::string& text) const;

  TSettings settings_;
  TFinished finished_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace quorvel
