#pragma once
// The table of service classes the orchestrator creates, in their fixed order.
#include <functional>
#include <memory>
#include <vector>

#include "services/core/uQuorvelService.h"

namespace quorvel {

using TServiceFactory = std::function<std::unique_ptr<TQuorvelService>(TQuorvelServiceList& owner)>;
const std::vector<TServiceFactory>& ServiceCreationTable();

}  // namespace quorvel
