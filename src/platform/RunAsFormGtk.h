#pragma once
// The GTK run-as form behind the GTK dialog provider. Main thread only.
#include <optional>

#include "platform/Dialogs.h"

namespace quorvel::platform {

std::optional<RunAsFormAnswer> ShowRunAsFormGtk(const RunAsFormRequest& request);

}  // namespace quorvel::platform
