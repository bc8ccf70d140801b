#pragma once
// The FastCGI pools of the [CGI<n>] records that ask for one (FastCGI=1), started with the web
// server and shared by its HTTP and HTTPS listeners. A record whose pool cannot start keeps
// running its scripts as CGI, which the log says.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/uIniWebServerSection.h"
#include "web/uFastCGIPool.h"

namespace quorvel {

struct TFastCGIPoolsContext {
  std::string ProjectId;     // names the pools' notes, should this program be killed
  std::string DocumentRoot;  // the servers' working folder
  std::string RuntimeFolder;  // where the sockets go (private to the user)
  TCGILogEvent OnLog;
};

// The settings of a record's pool: the interpreter as CGI would start it, without the script's
// argument, FastCGI.Workers (0 or less: one per usable processor) and FastCGI.MaxRequests.
TFastCGIPoolSettings FastCGIPoolSettingsFor(const TCGI& record, size_t index, const TFastCGIPoolsContext& context);

class TFastCGIPools {
 public:
  TFastCGIPools() = default;
  ~TFastCGIPools() { Stop(); }
  TFastCGIPools(const TFastCGIPools&) = delete;
  TFastCGIPools& operator=(const TFastCGIPools&) = delete;

  static bool AnyAsked(const std::vector<TCGI>& records);
  void Start(const std::vector<TCGI>& records, const TFastCGIPoolsContext& context);
  void Stop();
  // The running pool of record index; nullptr: the record runs as CGI.
  TFastCGIPool* For(size_t index) const;

 private:
  std::vector<std::unique_ptr<TFastCGIPool>> pools_;  // by record; empty where there is none
};

}  // namespace quorvel
