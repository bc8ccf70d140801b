/*
 * Runs the local SMTP server: it listens only on this machine's loopback or on a configured
 * address, and takes mail only from this machine and the clients listed in [SMTP] AllowedClients.
 * Each connection gets a TSMTPSession that is fed complete lines by Execute. Finished messages go
 * through StoreMessage into the TMailStore and an optional anti-virus run, and are then queued in
 * pending_. A single delivery thread (DeliveryLoop) forwards due messages with TIdSMTPRelay and
 * reschedules failures with doubling delays. mutex_ guards pending_, policyTimer_ and stopping_,
 * and relayMutex_ guards activeRelay_ so that Stop can interrupt a send in progress and then join
 * the thread.
 */
#include "services/mail/uSMTPServerService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Digest.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/MailDns.h"
#include "platform/Paths.h"
#include "platform/ProgramRun.h"
#include "platform/CommandLine.h"
#include "platform/Strings.h"
#include "services/core/uFreePort.h"
#include "services/core/uQuorvelUtily.h"
#include "services/core/uSettingsCheck.h"
#include "services/mail/uSMTPSession.h"

namespace quorvel {
namespace {

constexpr const char* kNoClient = "0.0.0.0";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kPortSearchCount = 1000;
constexpr int kFirstUnprivilegedPort = 1024;
// Where the search goes for a port below 1024 without the privilege: 25 becomes 2525, the port
// mail programs know as the unprivileged stand-in.
constexpr int kUnprivilegedMailPortOffset = 2500;
// Send types 0 and 2 gather what arrives within this time into one run.
constexpr std::chrono::milliseconds kSendSoonDelay{500};
constexpr std::chrono::milliseconds kMinimumClientTimeout{1000};
constexpr std::chrono::milliseconds kLongestRetryInterval{3'600'000};
constexpr std::chrono::milliseconds kAntiVirusTimeout{120'000};
constexpr size_t kMaxBufferedInput = 1024 * 1024;

const TSMTPSection kNoSettings{};

class TSMTPConnectionContext : public platform::ConnectionContext {
 public:
  explicit TSMTPConnectionContext(std::unique_ptr<TSMTPSession> session) : Session(std::move(session)) {}
  std::unique_ptr<TSMTPSession> Session;
};

bool IsLoopback(const std::string& ip) {
  // Covers every 127.x address, the IPv6 loopback and IPv4 loopback written in IPv4-mapped IPv6
  // form.
  return ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("::ffff:127.", 0) == 0;
}

std::string WithoutMappedPrefix(const std::string& ip) { return ip.rfind("::ffff:", 0) == 0 ? ip.substr(7) : ip; }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

}  // namespace

TSMTPServerService::TSMTPServerService(TQuorvelServiceList& owner) : TQuorvelService(owner) {}

TSMTPServerService::~TSMTPServerService() { Stop(); }

const TSMTPSection& TSMTPServerService::Settings() const { return Ini ? Ini->SMTP : kNoSettings; }

namespace {

// Never an open relay: "every address" means this machine only.
std::string ListenAddressOf(const TSMTPSection& settings) {
  std::string address = Trim(settings.IP);
  if (address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]") address = kLoopback;
  return address;
}

}  // namespace

bool TSMTPServerService::Start() {
  const TSMTPSection& settings = Settings();
  if (Ini) ShowWarnings = Ini->Warnings.SMTPServerService;
  if (!settings.Start) return true;
  if (settings.CredentialsUnreadable)
    Log(1, Format("%s SMTP: ServerViaSMTP.Username or ServerViaSMTP.Password is not in the scrambled form and was ignored",
                  {kNoClient}));

  // Never an open relay: "every address" means this machine only, and any other address takes
  // mail only from this machine and the clients the project names.
  const std::string address = ListenAddressOf(settings);
  if (!IsLoopback(address))
    Log(1, Format("%s Warning: the SMTP Server listens on %s but accepts mail only from this machine%s",
                  {kNoClient, address,
                   settings.AllowedClients.empty() ? "" : " and " + Joined(settings.AllowedClients, ", ")}));
  listenAddress_ = address;

  storageFolder_ = ChooseStorageFolder();
  if (storageFolder_.empty()) {
    ReportStartFailure(address, "no folder for the stored messages");
    return true;
  }
  store_ = std::make_unique<TMailStore>(storageFolder_);
  // Half-written arrivals from a crash are deleted at start; the count is only logged.
  if (int cut = store_->ClearIncoming(); cut > 0)
    Log(1, Format("%s SMTP Server: %s message(s) whose arrival was cut off were removed (their clients were never told 250)",
                  {kNoClient, std::to_string(cut)}));
  for (const std::string& copy : store_->SetAsideMessagesWithoutEnvelope())
    Log(1, Format("%s SMTP Server: a stored message without its envelope was set aside as %s", {kNoClient, copy}));
  hostName_ = platform::MachineName();

  Log(1, Format("%s Starting SMTP Server.", {kNoClient}));
  // Start still returns true when listening fails: Listen has already reported the failure, and
  // Started stays false, so Stop does nothing later.
  if (!Listen(address)) return true;
  Started = true;

  // What waits in the store from an earlier run.
  const std::vector<std::string> waiting = store_->WaitingIds();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    if (settings.SendUnsentMessages) {
      const Clock::time_point now = Clock::now();
      const int64_t nowSeconds = NowSeconds();
      for (const std::string& id : waiting) {
        std::optional<TEnvelope> envelope = store_->ReadEnvelope(id);
        Clock::time_point due = now;
        // A persisted NextAttemptAt still in the future keeps its backoff across the restart;
        // anything else is due at once.
        if (envelope && envelope->NextAttemptAt > nowSeconds)
          due = now + std::chrono::seconds(envelope->NextAttemptAt - nowSeconds);
        // Messages from an earlier run get a real due time rather than the time_point::max used
        // for new arrivals, so they are sent without waiting for the send policy.
        pending_[id] = {due, nextOrder_++};
      }
    }
    // For send type 1 the first periodic send happens one OnTimeoutServerTimeout after start.
    if (settings.SendType == 1) policyTimer_ = Clock::now() + std::chrono::milliseconds(settings.OnTimeoutServerTimeout);
  }
  if (!waiting.empty())
    Log(1, Format(settings.SendUnsentMessages ? "%s SMTP Server: %s stored message(s) from an earlier run are sent"
                                              : "%s SMTP Server: %s stored message(s) from an earlier run wait in %s "
                                                "([SMTP] SendUnsentMessages is off)",
                  {kNoClient, std::to_string(waiting.size()), storageFolder_}));
  // The thread starts only after pending_ is filled and stopping_ is cleared under the lock.
  delivery_ = std::thread([this] { DeliveryLoop(); });
  return true;
}

std::string TSMTPServerService::ChooseStorageFolder() {
  const TSMTPSection& settings = Settings();
  if (!settings.StorageDir.empty()) {
    std::string folder = platform::ExcludeTrailingDelimiter(Owner.EnvVars.ExpandPathNoDelimiter(settings.StorageDir));
    platform::ForceDirectories(folder);
    // The configured folder is used only if it exists after creation and this process can write
    // into it and enter it.
    if (platform::DirectoryExists(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0) return folder;
    Log(1, Format("%s SMTP Server: the storage folder %s cannot be used; the program's private folder is used instead",
                  {kNoClient, folder}));
  }
  // The program's own data folder, one per project, readable by this user alone: stored mail
  // outlives a restart and never sits under a name in /tmp that another user could take.
  try {
    std::string folder = platform::CommonAppDataFolder() + "/quorvel";
    platform::ForceDirectories(folder);
    // The folder name uses the first 16 hex digits of the SHA-1 of the project ID, so each project
    // keeps its mail apart.
    folder += "/smtp-" + platform::Sha1Hex(Ini ? Ini->Main.ProjectID : "").substr(0, 16);
    // Throws when the folder cannot be made private to the effective user; the catch below then
    // returns an empty name and Start reports the failure.
    platform::EnsurePrivateFolder(folder, ::geteuid());
    return folder;
  } catch (const std::exception& error) {
    Log(1, Format("%s SMTP Server: no private storage folder: %s", {kNoClient, error.what()}));
    return "";
  }
}

bool TSMTPServerService::Listen(const std::string& address) {
  const TSMTPSection& settings = Settings();
  // The client timeout is never below 1000 ms, even when [SMTP] Timeout is 0 or negative.
  const auto timeout = std::max(std::chrono::milliseconds(settings.Timeout), kMinimumClientTimeout);
  listener_.Settings.CallHandlerOnAccept = true;
  listener_.Settings.ReadTimeout = timeout;
  listener_.Settings.IdleTimeout = timeout;
  listener_.Settings.MaxBufferedInput = kMaxBufferedInput;
  listener_.OnExecute = [this](platform::TcpConnection& connection) { return Execute(connection); };
  listener_.OnInput = [timeout](platform::TcpConnection& connection) {
    auto* context = dynamic_cast<TSMTPConnectionContext*>(connection.Context());
    // Before the first handler call no session exists, so the command-line limit applies.
    const size_t longest = context ? context->Session->MaxLineLength() : TSMTPLimits::kMaxCommandLine;
    std::string_view input = connection.BufferedInput();
    // The handler is called once a whole line is buffered, or once an unfinished line is already
    // longer than the session allows, so that it can be refused; each input also pushes the
    // deadline forward by the timeout.
    return platform::InputVerdict{input.find('\n') != std::string_view::npos || input.size() > longest,
                                  Clock::now() + timeout};
  };
  listener_.OnRequestTimeout = [](platform::TcpConnection& connection) {
    connection.Write("421 4.4.2 Timeout: closing connection\r\n");
  };
  // A client gone in the middle of its message: the part that arrived goes with the session.
  listener_.OnDisconnect = [](platform::TcpConnection& connection) { connection.SetContext(nullptr); };
  listener_.OnException = [this](platform::TcpConnection* connection, const std::string& message) {
    Log(2, Format("%s SMTP Server Error: %s", {platform::ClientAddressOf(connection), message}));
  };

  // Binds and activates the listener on one port; ListenOnFreePort calls it for each port it
  // tries.
  auto listen = [&](int port) {
    listener_.SetBinding(address, port);
    listener_.SetActive(true);
  };
  port_ = settings.Port;
  try {
    try {
      if (!settings.FindFreePort) {
        listen(port_);
      } else {
        int first = port_;
        // A port below 1024 needs privileges on Linux: without them the search moves above 1024.
        if (port_ < kFirstUnprivilegedPort && port_ > 0) {
          // Probes a privileged port by opening a listener on it: only a permission error moves
          // the search, e.g. port 25 becomes a search from 2525; any other NetError from the probe
          // is ignored here.
          std::optional<platform::SocketAddress> probe = platform::SocketAddress::Parse(address, port_);
          try {
            if (probe) platform::TcpServer::OpenListener(*probe, 1);
          } catch (const platform::NetError& error) {
            if (error.code == EACCES) {
              first = port_ + kUnprivilegedMailPortOffset;
              Log(1, Format("%s SMTP Server: port %s needs privileges on Linux (every port below 1024 does); looking "
                            "for a free port from %s",
                            {kNoClient, std::to_string(port_), std::to_string(first)}));
            }
          }
        }
        // Returns a negative port when none of the 1000 ports from first is free.
        port_ = SearchFreePort(address, first, kPortSearchCount);
        if (port_ < 0) throw platform::NetError(platform::NetErrorKind::Other,
                                                Format("no free port from %s to %s", {std::to_string(first),
                                                                                       std::to_string(first + kPortSearchCount)}));
        // The search result may be taken between the search and the bind, so the binding itself
        // walks on up to first + 1000.
        port_ = ListenOnFreePort(address, port_, first + kPortSearchCount, listen);
      }
    } catch (const platform::NetError& error) {
      // A permission error on a configured port below 1024 is rethrown with advice naming the
      // settings; every other error is rethrown unchanged.
      if (error.code == EACCES && settings.Port < kFirstUnprivilegedPort)
        throw platform::NetError(error.kind,
                                 Format("port %s needs privileges on Linux (every port below 1024 does); set [SMTP] "
                                        "Port above 1023 or FindFreePort=1: %s",
                                        {std::to_string(settings.Port), error.what()}),
                                 error.code);
      throw;
    }
  } catch (const std::exception& error) {
    port_ = -1;
    // Both variables get -1 so that anything reading them can tell the server is not listening.
    Owner.Variables.Set("QUORVEL_SMTPSERVER_PORT", std::to_string(port_));
    Owner.Variables.Set("PRODUCT_SMTPSERVER_PORT", std::to_string(port_));
    ReportStartFailure(address, error.what());
    try {
      // Leaves the listener inactive after a failed start; an error while deactivating is ignored
      // because the start failure is already reported.
      listener_.SetActive(false);
    } catch (const std::exception&) {
    }
    return false;
  }
  Owner.Variables.Set("QUORVEL_SMTPSERVER_PORT", std::to_string(port_));
  Owner.Variables.Set("PRODUCT_SMTPSERVER_PORT", std::to_string(port_));
  Log(1, Format("%s SMTP Server listens on %s port %s; messages are kept in %s",
                {kNoClient, address, std::to_string(port_), storageFolder_}));
  return true;
}

void TSMTPServerService::ReportStartFailure(const std::string& address, const std::string& reason) {
  Log(1, Format("%s Error starting SMTP Server.", {kNoClient}) + " " + reason);
  if (ShowWarnings) {
    // Without the localized messages the dialog shows the raw reason, twice.
    std::string text = Messages ? Format(Messages->GetMessage("smtpserver_error_starting"),
                                         {address, std::to_string(Settings().Port)})
                                : reason;
    LocalizedMessageDlg(text + "\r\n" + reason, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "OK", Messages);
  }
}

bool TSMTPServerService::ClientAllowed(const std::string& ip) const {
  // Loopback clients always pass; any other client passes only on an exact string match against
  // AllowedClients after the mapped prefix is removed.
  if (IsLoopback(ip)) return true;
  const std::string plain = WithoutMappedPrefix(ip);
  const auto& allowed = Settings().AllowedClients;
  return std::find(allowed.begin(), allowed.end(), plain) != allowed.end();
}

platform::HandlerResult TSMTPServerService::Execute(platform::TcpConnection& connection) {
  auto* context = dynamic_cast<TSMTPConnectionContext*>(connection.Context());
  // No context means this is the call made on accept, so the client is checked, its session is
  // built and the greeting is sent before any input is read.
  if (!context) {
    const std::string client = connection.PeerIP();
    if (!ClientAllowed(client)) {
      Log(1, Format("%s SMTP Server refused a client that is neither this machine nor in [SMTP] AllowedClients",
                    {client}));
      connection.Write("554 5.7.1 " + client + " may not send mail through this server\r\n");
      return platform::HandlerResult::Close;
    }
    const TSMTPSection& settings = Settings();
    TSMTPLimits limits;
    if (settings.MaxMessageSize > 0) limits.MaxMessageSize = settings.MaxMessageSize;
    if (settings.MaxRecipients > 0) limits.MaxRecipients = settings.MaxRecipients;
    // The session asks the store for a new incoming message and hands each finished message with
    // its envelope to StoreMessage, which also records the client address in the log.
    auto session = std::make_unique<TSMTPSession>(
        hostName_, limits, [this] { return store_->BeginMessage(); },
        [this, client](TIncomingMessage& message, const TEnvelope& envelope) {
          return StoreMessage(message, envelope, client);
        });
    // The greeting is taken before the session is moved into the context that owns it.
    const std::string greeting = session->Greeting();
    auto owned = std::make_unique<TSMTPConnectionContext>(std::move(session));
    context = owned.get();
    connection.SetContext(std::move(owned));
    connection.Write(greeting);
  }
  TSMTPSession& session = *context->Session;
  std::string_view input = connection.BufferedInput();
  std::string replies;
  size_t used = 0;
  // Works through every complete line in the buffer, stopping early once the session decides to
  // close, e.g. after QUIT.
  while (!session.Closing()) {
    size_t end = input.find('\n', used);
    if (end == std::string_view::npos) {
      // A line with no end yet and already too long: its bytes go, the line is refused.
      if (input.size() - used > session.MaxLineLength()) {
        // The overlong unfinished line is discarded from the buffer and the session adds its
        // refusal to the replies.
        session.OverlongLine(input.size() - used, replies);
        used = input.size();
      }
      break;
    }
    std::string_view line = input.substr(used, end - used);
    // Lines may end in CRLF or a bare LF; the CR is dropped before the session sees the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    used = end + 1;
    session.Line(line, replies);
  }
  // Only what was handled leaves the buffer; an unfinished line stays for the next call.
  connection.SkipInput(used);
  // The replies to all lines in this batch go out in one write.
  if (!replies.empty()) connection.Write(replies);
  if (session.Closing() || connection.PeerHasClosed()) return platform::HandlerResult::Close;
  return platform::HandlerResult::KeepOpen;
}

std::string TSMTPServerService::StoreMessage(TIncomingMessage& message, const TEnvelope& envelope,
                                             const std::string& client) {
  std::string id;
  try {
    // On failure the error is logged and rethrown to the session, so the message is neither logged
    // as stored nor queued.
    id = store_->Commit(message, envelope);
  } catch (const std::exception& error) {
    Log(2, Format("%s SMTP Server Error OnReceiveMessageParsed: %s.", {client, error.what()}));
    throw;
  }
  Log(2, Format("%s SMTP Server stored message %s from <%s> for %s recipient(s)",
                {client, id, envelope.Sender, std::to_string(envelope.Recipients.size())}));
  const TSMTPSection& settings = Settings();
  if (!settings.AntiVirusDaemon.empty()) {
    std::string parameters = Owner.EnvVars.Expand(settings.AntiVirusParams);
    const std::string path = store_->MessagePath(id);
    // Replaces each %F or %f in the parameters with the message path; the index then moves past
    // the inserted path, so a '%' inside the path is never read as a placeholder. "-q %F" becomes
    // "-q " followed by the path.
    for (size_t at = 0; (at = parameters.find('%', at)) != std::string::npos;) {
      if (at + 1 < parameters.size() && (parameters[at + 1] == 'F' || parameters[at + 1] == 'f')) {
        parameters.replace(at, 2, path);
        at += path.size();
      } else {
        ++at;
      }
    }
    platform::ChildProcessOptions options;
    options.program = Owner.EnvVars.ExpandPathNoDelimiter(settings.AntiVirusDaemon);
    options.arguments = platform::SplitArguments(parameters);
    // Waits at most 120 s for the anti-virus program.
    platform::ProgramRunResult result = platform::RunProgram(options, kAntiVirusTimeout);
    if (result.startError != 0)
      Log(2, Format("%s SMTP Server: the anti-virus program %s could not be started: %s",
                    {client, options.program, platform::ProcessErrorText(result.startError)}));
    // The anti-virus program signals a rejected message by deleting its file; the rest of the
    // stored message is then removed and nothing is queued. A program that fails to start only
    // logs, and the message is still sent.
    if (!store_->MessageExists(id)) {
      store_->Remove(id);
      Log(1, Format("%s SMTP Server: the anti-virus program removed message %s; it is not sent", {client, id}));
      return id;
    }
  }
  MessageQueued(id);
  return id;
}

void TSMTPServerService::MessageQueued(const std::string& id) {
  const TSMTPSection& settings = Settings();
  std::lock_guard<std::mutex> lock(mutex_);
  // New messages are not due yet (time_point::max) until the send policy timer releases them.
  pending_[id] = {Clock::time_point::max(), nextOrder_++};
  const bool sendSoon = settings.SendType == 0 ||
                        (settings.SendType == 2 && static_cast<int64_t>(pending_.size()) >= settings.OnCountServerCount);
  // std::min keeps an earlier timer instead of pushing it back, so arrivals within 500 ms go out
  // in one run.
  if (sendSoon) policyTimer_ = std::min(policyTimer_, Clock::now() + kSendSoonDelay);
  wake_.notify_all();
}

void TSMTPServerService::DeliveryLoop() {
  const TSMTPSection& settings = Settings();
  // Here rather than in Start: the smart host's name may need the DNS, which the main thread
  // never waits for.
  forwardsToItself_ = SmartHostIsThisServer();
  if (forwardsToItself_)
    Log(1, Format("%s Warning: the smart host %s port %s is this SMTP Server itself; messages wait in %s and are "
                  "not sent until [SMTP] ServerViaSMTP.Host or ServerViaSMTP.Port names another server",
                  {kNoClient, settings.ServerViaSMTPHost, std::to_string(port_), storageFolder_}));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (now >= policyTimer_) {
      // When the policy timer fires, every message held back by the policy becomes due; messages
      // already rescheduled after a failure keep their own times.
      for (auto& [id, entry] : pending_)
        if (entry.due == Clock::time_point::max()) entry.due = now;
      // Send type 1 fires again every OnTimeoutServerTimeout ms, with 1 ms as the least; the other
      // send types leave the timer unset until MessageQueued sets it.
      policyTimer_ = settings.SendType == 1 ? now + std::chrono::milliseconds(std::max(settings.OnTimeoutServerTimeout, 1))
                                            : Clock::time_point::max();
    }
    std::vector<std::pair<uint64_t, std::string>> due;
    Clock::time_point next = policyTimer_;
    for (const auto& [id, entry] : pending_) {
      if (entry.due <= now) due.emplace_back(entry.order, id);
      else next = std::min(next, entry.due);
    }
    if (due.empty()) {
      // With nothing scheduled the thread sleeps until MessageQueued or Stop notifies it;
      // otherwise it wakes at the earliest due time or at the policy timer.
      if (next == Clock::time_point::max()) wake_.wait(lock);
      else wake_.wait_until(lock, next);
      continue;
    }
    // The newest first, as the pending list is walked from its end.
    std::sort(due.rbegin(), due.rend());
    // The lock is released while sending so that sessions can queue new messages and Stop can set
    // stopping_.
    lock.unlock();
    Log(2, Format("%s The SMTP Server is sending all messages.", {kNoClient}));
    for (const auto& [order, id] : due) {
      {
        std::lock_guard<std::mutex> check(mutex_);
        // Stop is checked between messages, so a stop ends the run after the current message.
        if (stopping_) break;
      }
      ForwardMessage(id);
    }
    lock.lock();
  }
}

TIdSMTPRelaySettings TSMTPServerService::RelaySettings() const {
  const TSMTPSection& settings = Settings();
  TIdSMTPRelaySettings relay;
  // ServerType 1 selects the strRelay type; any other value selects strSMTP with the ServerViaSMTP
  // host.
  relay.SMTPRelayType = settings.ServerType == 1 ? TIdSMTPRelayType::strRelay : TIdSMTPRelayType::strSMTP;
  relay.Host = Owner.EnvVars.Expand(settings.ServerViaSMTPHost);
  relay.Port = settings.ServerViaSMTPPort;
  relay.Username = settings.ServerViaSMTPUsername;
  relay.Password = settings.ServerViaSMTPPassword;
  // Out-of-range StartTLS settings are clamped to Never (0) or Required (2).
  relay.StartTLS = static_cast<TStartTLSMode>(std::clamp(settings.ServerViaSMTPStartTLS, 0, 2));
  relay.CAFile = settings.ServerViaSMTPCAFile.empty() ? "" : Owner.EnvVars.ExpandPathNoDelimiter(settings.ServerViaSMTPCAFile);
  relay.DNS.host = settings.ServerRelayDNSHost;
  relay.DNS.port = settings.ServerRelayDNSPort;
  // The DNS timeout is at least 1 ms.
  relay.DNS.timeout = std::chrono::milliseconds(std::max(settings.ServerRelayDNSTimeout, 1));
  relay.ExchangerPort = settings.ServerRelaySMTPPort;
  return relay;
}

bool TSMTPServerService::SmartHostIsThisServer() const {
  const TSMTPSection& settings = Settings();
  // Only the ServerViaSMTP case on this server's own port can loop back to itself.
  if (settings.ServerType == 1 || settings.ServerViaSMTPPort != port_) return false;
  const std::string host = Owner.EnvVars.Expand(settings.ServerViaSMTPHost);
  if (host.empty()) return false;
  // The host is resolved with the system resolver; any loopback answer or the listen address
  // itself counts as this server.
  const platform::AddressAnswer answer = platform::LookupAddressesOfSystem(host);
  return std::any_of(answer.addresses.begin(), answer.addresses.end(),
                     [&](const std::string& ip) { return IsLoopback(ip) || ip == listenAddress_; });
}

void TSMTPServerService::ForwardMessage(const std::string& id) {
  const TSMTPSection& settings = Settings();
  std::optional<TEnvelope> envelope = store_->ReadEnvelope(id);
  // A message whose envelope or file is gone is dropped from the queue and logged; the store is
  // not touched.
  if (!envelope || !store_->MessageExists(id)) {
    Log(2, Format("%s Error sending the message from file %s.", {kNoClient, store_->MessagePath(id)}));
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
    return;
  }
  Log(2, Format("%s SMTP Server sending message from %s (%s).", {kNoClient, envelope->Sender, id}));
  std::vector<TRecipientOutcome> outcomes;
  // Forwarding to itself would loop, so every recipient gets a Temporary outcome and the message
  // waits with backoff until the retry limit turns it into a dead letter.
  if (forwardsToItself_) {
    for (const std::string& recipient : envelope->Recipients)
      outcomes.push_back({recipient, TDeliveryResult::Temporary, "the smart host is this SMTP Server itself"});
  } else {
    TIdSMTPRelay relay(RelaySettings());
    {
      std::lock_guard<std::mutex> lock(relayMutex_);
      // Registered so that Stop can interrupt this send.
      activeRelay_ = &relay;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked after registering, so a Stop that ran just before registration still interrupts
      // this relay.
      if (stopping_) relay.Interrupt();
    }
    outcomes = relay.Send(*envelope, store_->MessagePath(id));
    std::lock_guard<std::mutex> lock(relayMutex_);
    activeRelay_ = nullptr;
  }

  const int64_t now = NowSeconds();
  // Counted from when the message arrived, not from its last attempt: with RetryGiveUpHours 48,
  // any temporary failure 172800 s or more after arrival is treated as permanent.
  const bool givingUp = now - envelope->ReceivedAt >= int64_t{settings.RetryGiveUpHours} * 3600;
  std::vector<std::string> retry;
  std::vector<std::string> undeliverable;
  std::string retryReason;
  for (const TRecipientOutcome& outcome : outcomes) {
    if (outcome.Result == TDeliveryResult::Delivered) {
      Log(2, Format("%s SMTP Server delivered message %s to <%s>", {kNoClient, id, outcome.Address}));
    } else if (outcome.Result == TDeliveryResult::Permanent || givingUp) {
      undeliverable.push_back("<" + outcome.Address + ">: " + outcome.Reason +
                              (outcome.Result == TDeliveryResult::Permanent ? "" : " (retried too long)"));
    } else {
      retry.push_back(outcome.Address);
      // The reason logged and stored is the one for the first recipient to be retried.
      if (retryReason.empty()) retryReason = outcome.Reason;
    }
  }
  if (!undeliverable.empty()) {
    const std::string reasons = Joined(undeliverable, "\n");
    // An empty result means the dead letter could not be written.
    const std::string copy = store_->KeepDeadLetter(id, "From: <" + envelope->Sender + ">\n" + reasons);
    if (copy.empty()) {
      // Without its dead letter the message stays queued: nothing is deleted that was not delivered.
      for (const std::string& line : undeliverable) retry.push_back(line.substr(1, line.find('>') - 1));
      if (retryReason.empty()) retryReason = "the undeliverable message could not be set aside";
    } else {
      Log(1, Format("%s Undeliverable message %s from <%s>: %s. The message is kept in %s",
                    {kNoClient, id, envelope->Sender, Joined(undeliverable, "; "), copy}));
    }
  }
  // Every recipient was either delivered or set aside as a dead letter, so the stored message
  // goes.
  if (retry.empty()) {
    store_->Remove(id);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
    return;
  }
  // Only the recipients still to be tried stay in the envelope, so a later attempt does not send
  // twice to those already delivered.
  envelope->Recipients = retry;
  envelope->Attempts += 1;
  std::chrono::milliseconds delay(std::max(settings.RetryInterval, 1));
  const auto longest = std::max(delay, kLongestRetryInterval);
  // The delay doubles for each attempt after the first until it reaches the cap, which is one hour
  // or the interval itself when that is longer: with RetryInterval 60000 and Attempts now 3 the
  // delay is 240000 ms.
  for (int i = 1; i < envelope->Attempts && delay < longest; ++i) delay *= 2;
  delay = std::min(delay, longest);
  // Persisted so that a restart keeps the backoff.
  envelope->NextAttemptAt = now + std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  envelope->LastError = retryReason;
  try {
    // A failed write is only logged: the message still retries in this run, but after a restart
    // the old envelope with all its recipients is read again.
    store_->WriteEnvelope(id, *envelope);
  } catch (const std::exception& error) {
    Log(1, Format("%s SMTP Server: the envelope of %s could not be updated: %s", {kNoClient, id, error.what()}));
  }
  Log(2, Format("%s Error sending the message %s (%s): %s. It is tried again in %s ms",
                {kNoClient, envelope->Sender, id, retryReason, std::to_string(delay.count())}));
  std::lock_guard<std::mutex> lock(mutex_);
  // The in-memory due time starts from now on the steady clock, while the persisted one is in
  // wall-clock seconds.
  pending_[id].due = Clock::now() + delay;
}

void TSMTPServerService::Stop() {
  // Nothing to stop when Start never got the listener running.
  if (!Started) return;
  Log(1, Format("%s Stopping SMTP Server.", {kNoClient}));
  try {
    listener_.SetActive(false);
  } catch (const std::exception& error) {
    Log(1, Format("%s Error stopping SMTP Server.", {kNoClient}) + " " + error.what());
    if (ShowWarnings)
      LocalizedMessageDlg(Messages ? Messages->GetMessage("smtpserver_error_shuttingdown") : "smtpserver_error_shuttingdown",
                          TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "OK", Messages);
  }
  // The send timer stops; what waits stays in the store for the next start.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Only the in-memory queue is dropped; the stored messages stay for the next start.
    pending_.clear();
    policyTimer_ = Clock::time_point::max();
  }
  wake_.notify_all();
  {
    std::lock_guard<std::mutex> lock(relayMutex_);
    // Interrupting the relay under relayMutex_ keeps the join below from waiting out a slow
    // server.
    if (activeRelay_) activeRelay_->Interrupt();
  }
  // The delivery thread ends once it sees stopping_ after waking or between messages.
  if (delivery_.joinable()) delivery_.join();
  Started = false;
}

void TSMTPServerService::CheckSettings(TSettingsCheck& check) const {
  const TSMTPSection& settings = Settings();
  // Nothing to check when the server does not start, or when the free-port search may move it to
  // another port anyway.
  if (!settings.Start || settings.FindFreePort) return;
  if (settings.Port > 0 && settings.Port < kFirstUnprivilegedPort)
    check.Problem("SMTP", "Port",
                  "port " + std::to_string(settings.Port) +
                      " needs privileges on Linux and FindFreePort is off: the server cannot listen");
  else
    check.NeedsPort("SMTP", "Port", ListenAddressOf(settings), settings.Port);
}

}  // namespace quorvel
