/*
 * Turns each [CGI<n>] record that asks for FastCGI into pool settings and runs one TFastCGIPool
 * for each such record. Start replaces all pools and places each at its record's index, so For
 * finds a record's pool directly. A record without a pool, or whose pool failed to start, has
 * nullptr there and runs as CGI.
 */
#include "web/uFastCGIPools.h"

#include <algorithm>

#include "config/uQuorvelEnvVars.h"
#include "platform/Digest.h"
#include "platform/MachineInfo.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "web/uCGIEnvironment.h"

namespace quorvel {
namespace {

// The socket name holds the first 12 hex digits of the project id's SHA-1 plus the record index,
// e.g. fastcgi-<12 digits>-2.sock for record 2.
constexpr size_t kSocketTagDigits = 12;

}  // namespace

TFastCGIPoolSettings FastCGIPoolSettingsFor(const TCGI& record, size_t index, const TFastCGIPoolsContext& context) {
  // Only the program of the command is used, resolved as CGI resolves it.
  const std::string interpreter = InterpreterCommand(ExpandProgramPath(record.Path), "", "").Program;
  TFastCGIPoolSettings settings;
  settings.Name = record.Path;
  settings.Program = ResolveCGIProgram(interpreter);
  settings.Arguments = FastCGIServerArguments(record.Params);
  // What CGI gives every run of the interpreter: the program's environment, and PHPRC naming the
  // interpreter's folder (read once, when the server starts).
  settings.Environment = BuildCGIEnvironmentBlock({{"PHPRC", platform::FolderOf(interpreter)}},
                                                  platform::ProcessEnvironment::Instance().Entries());
  settings.WorkingFolder = context.DocumentRoot;
  // Named after the project, of which one copy runs at a time: a socket a killed copy left is the
  // one the next start replaces.
  settings.SocketPath = context.RuntimeFolder + "/fastcgi-" + platform::Sha1Hex(context.ProjectId).substr(0, kSocketTagDigits) +
                        "-" + std::to_string(index) + ".sock";
  // FastCGIWorkers of 0 or less means one worker per usable processor.
  settings.Workers = record.FastCGIWorkers > 0 ? static_cast<size_t>(record.FastCGIWorkers)
                                               : platform::UsableProcessorCount();
  // A negative FastCGIMaxRequests takes the default; 0 is passed on and means no limit.
  settings.MaxRequests = static_cast<size_t>(record.FastCGIMaxRequests >= 0 ? record.FastCGIMaxRequests
                                                                           : TCGI::kDefaultFastCGIMaxRequests);
  settings.Engine = platform::EngineRegistration{context.ProjectId, context.DocumentRoot, ""};
  return settings;
}

bool TFastCGIPools::AnyAsked(const std::vector<TCGI>& records) {
  return std::any_of(records.begin(), records.end(), [](const TCGI& record) { return record.FastCGI; });
}

void TFastCGIPools::Start(const std::vector<TCGI>& records, const TFastCGIPoolsContext& context) {
  // Stopping first lets a second Start replace the pools that run.
  Stop();
  pools_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // Records without FastCGI keep a nullptr slot, so indexes still match the records.
    if (!records[i].FastCGI) continue;
    auto pool = std::make_unique<TFastCGIPool>(FastCGIPoolSettingsFor(records[i], i, context), context.OnLog);
    if (pool->Start()) {
      pools_[i] = std::move(pool);
    } else if (context.OnLog) {
      context.OnLog(1, "0.0.0.0 " + records[i].Path + " runs its scripts as CGI");
    }
  }
}

void TFastCGIPools::Stop() {
  for (auto& pool : pools_)
    if (pool) pool->Stop();
  pools_.clear();
}

// An index past the records gives nullptr, the same as a record that runs as CGI.
TFastCGIPool* TFastCGIPools::For(size_t index) const { return index < pools_.size() ? pools_[index].get() : nullptr; }

}  // namespace quorvel
