#pragma once
// Engines that a copy of this project started and could not stop (it was killed, or crashed) are
// found and stopped before the first engine of this run starts, so two servers never share one
// data folder or port. Once per run: the first engine service to start does it.
namespace quorvel {

class TQuorvelService;

// Returns true when an engine left behind was found running (stopped now, or not stoppable):
// the engine that starts next may have to recover its data.
bool StopEnginesLeftBehindOnce(TQuorvelService& service);

}  // namespace quorvel
