#pragma once
// What the services that run an engine on Java share: finding the Java program, the variables
// the servers' scripts read, the wait until a server listens, the wait until it has stopped, and
// the engine's own words when it fails.
#include <string>

#include "services/core/uEngineControl.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {

class TQuorvelService;

// The Java installation: home when given, else the system's default Java.
std::string JavaHomeOr(const std::string& home);
// home/bin/java.
std::string JavaProgramIn(const std::string& home);

// Sets a variable of the environment every child process receives.
void SetChildEnvironment(const std::string& name, const std::string& value);
// Puts folder in front of PATH (or CLASSPATH), unless it is there already; ":" separates, and an
// empty part is never added (it would mean the current folder).
void PrependToList(const std::string& variable, const std::string& folder);

// Publishes QUORVEL_<name> and PRODUCT_<name> in the variable table and in the environment of
// the children started from now on, so a command line or template expanded next sees it.
void PublishVariable(TQuorvelService& service, const std::string& name, const std::string& value);

// The last lines the engine wrote, for the user when it failed.
std::string EngineOutputTail(const TExecAndWaitThread& engine, size_t lines = 12);

enum class TListenWait { Listening, EngineEnded, GaveUp };
// Waits until something accepts connections on address:port, or the engine ends. Past each
// period without an answer the user is asked messageKey (when ask), and No ends the wait; without
// a question the first period ends it. A period of 0 checks once.
TListenWait WaitUntilListening(TQuorvelService& service, const TExecAndWaitThread& engine, const std::string& address,
                               int port, int periodMs, bool ask, const std::string& messageKey);

struct TStopCommandResult {
  bool NotLaunched = false;  // the program could not be started at all
  std::string Failure;       // empty when it ran and exited with 0; else why not, in its own words
};
// Runs a stop command to its end (at most timeout).
TStopCommandResult RunStopCommand(const std::string& program, const std::string& parameters, const std::string& workingFolder,
                           int timeoutMs);

}  // namespace quorvel
