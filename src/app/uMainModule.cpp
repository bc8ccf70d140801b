#include "app/uMainModule.h"

#include "platform/AppLifecycle.h"
#include "platform/EventLoop.h"
#include "platform/Folders.h"

namespace quorvel {

TdmMainModule::TdmMainModule(std::vector<std::string> arguments)
    : Server(std::make_unique<TQuorvelServer>(std::move(arguments))) {}

TdmMainModule::~TdmMainModule() {
  StopServer();
  MainForm.reset();
  Server.reset();
}

bool TdmMainModule::Create() {
  // Listening starts before the start-up so that messages from other copies reach the handler,
  // which ignores them until the start-up has completed.
  try {
    channel_.emplace(platform::RuntimeFolder() + "/instances");
  } catch (const std::exception& error) {
    return Server->FailStartUp(error.what());
  }
  channel_->Listen([this](const std::string& message, const std::string& argument) {
    Server->HandleAppMessage(message, argument);
  });
  // A termination signal during a long start-up is kept and acted on once the main form exists.
  platform::EventLoop::Main().HandleTerminationSignals([](int) { platform::RequestMainFormClose(); });
  bool running = Server->StartUp();
  platform::EventLoop::Main().ProcessPending();
  if (!running) return false;
  MainForm = std::make_unique<TfrmQuorvel>(*Server);
  MainForm->FormCreate();
  platform::SetMainFormCloseHandler([this] { CloseMainForm(); });
  return true;
}

void TdmMainModule::StopServer() {
  if (stopped_) return;
  stopped_ = true;
  Server->Shutdown();
}

void TdmMainModule::DisplayLost() {
  Server->LogEvent(this, 1, "0.0.0.0 The display has closed: stopping");
  StopServer();
  Server->LogFile.Close();
}

void TdmMainModule::CloseMainForm() {
  StopServer();
  platform::EventLoop::Main().Quit();
}

}  // namespace quorvel
