#pragma once
// Every shutdown path ends in closing the main window; this is how services and signal handlers
// ask for it without knowing the window. The request is carried out on the main thread.
#include <functional>

namespace quorvel::platform {

void SetMainFormCloseHandler(std::function<void()> handler);
// Thread-safe; does nothing before a main form exists.
void RequestMainFormClose();
bool MainFormCloseRequested();

}  // namespace quorvel::platform
