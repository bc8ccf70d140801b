#pragma once
// Holds the orchestrator for the life of the program and stands for the main window: closing it
// (the tray menu, a quit message, a termination signal, the web server's shutdown URL, the
// browser closing) runs the normal stop sequence and ends the event loop.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/uQuorvelServer.h"
#include "app/uTrayWindow.h"
#include "platform/InstanceChannel.h"

namespace quorvel {

class TdmMainModule {
 public:
  explicit TdmMainModule(std::vector<std::string> arguments);
  ~TdmMainModule();

  // Runs the start-up; true when the main form exists and the event loop should run.
  bool Create();
  void StopServer();
  // Closing the main form: stop everything, then leave the event loop.
  void CloseMainForm();
  int ExitCode() const { return Server->ExitCode(); }
  // The display has gone (from inside the display library, on the main thread): the normal stop
  // sequence, then the log is closed, for the process ends without returning to the loop.
  void DisplayLost();

  std::unique_ptr<TQuorvelServer> Server;
  // The tray window, the main form once the start-up has completed.
  std::unique_ptr<TfrmQuorvel> MainForm;

 private:
  // Made in Create: finding its folder may fail, and only there can the failure be shown.
  std::optional<platform::InstanceChannel> channel_;
  bool stopped_ = false;
};

}  // namespace quorvel
