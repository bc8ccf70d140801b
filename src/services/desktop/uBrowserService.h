#pragma once
// Not part of this build yet: keeps its place in the service list (see TUnbuiltService).
#include "services/core/uUnbuiltService.h"

namespace quorvel {

class TBrowserService : public TUnbuiltService {
 public:
  explicit TBrowserService(TQuorvelServiceList& owner) : TUnbuiltService(owner, GovernedByFlag("Browser", "OpenUrl")) {}
  std::string ClassName() const override { return "TBrowserService"; }
  void OpenHomePage(const std::string& url) {
    Log(1, "0.0.0.0 The browser service is not available in this build; home page not opened: " + url);
  }
};

}  // namespace quorvel
