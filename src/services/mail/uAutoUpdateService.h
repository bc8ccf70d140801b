#pragma once
// The update check: every so many starts or days it downloads the project's version file from
// [AutoUpdate] CheckURL, compares the version in it with CurrentVersion and, when the project is
// older, offers to open the download address the file gives in the user's browser. It never
// downloads or installs anything itself. Accepting the offer in the foreground ends the
// program's start-up so the user can install the new version.
//
// The download address is shown to the user in the question and only an http or https address
// is ever opened, handed to the desktop's opener as one argument (never through a shell).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "services/core/uQuorvelService.h"
#include "services/mail/uAutoUpdateThread.h"

namespace quorvel {

struct TAutoUpdateSection;

// Days since 1899-12-30, the fraction being the time of day: how "Time" and "Days" are stored.
using TDateTime = double;
// The local time now as a TDateTime.
TDateTime LocalDateTimeNow();

class TAutoUpdateService : public TQuorvelService {
 public:
  explicit TAutoUpdateService(TQuorvelServiceList& owner);
  ~TAutoUpdateService() override;
  std::string ClassName() const override { return "TAutoUpdateService"; }
  bool Start() override;
  void Stop() override;

  // Counts this start and says whether a check is due; the "AutoUpdate" key must be open.
  bool IsCheckDue();
  // On the main thread once the download thread has finished.
  void CheckFinished(TAutoUpdateThread* thread);

  bool UpdateResult = true;
  bool CheckDone = false;
  // The clock IsCheckDue reads; tests put their own in place.
  std::function<TDateTime()> Now = LocalDateTimeNow;

 private:
  struct TLifeline {
    TAutoUpdateService* service;
  };

  const TAutoUpdateSection& Settings() const;
  void EvaluateVersionFile(const std::string& text);
  // A question with the "do not ask again" check box; ticking it is remembered whatever the answer.
  int Ask(const std::string& caption, const std::string& text);
  void ErrorBox(const std::string& key) const;
  void OpenDownloadAddress(const std::string& url);

  std::unique_ptr<TAutoUpdateThread> thread_;
  std::shared_ptr<TLifeline> lifeline_;
};

}  // namespace quorvel
