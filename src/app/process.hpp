#pragma once
// What the service and the correction server do alike as processes: their
// status lines on standard output and their wait for a stop signal.

#include <signal.h>

#include <string_view>

namespace app {

// Writes `text` to standard output as it is and flushes it, so that a line
// is seen at once by whoever reads the output through a pipe.
void Print(std::string_view text);

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards (threads inherit the mask), so that only
// WaitForStopSignal receives them; one that arrives while a stop runs stays
// pending and changes nothing. Returns the set to wait on. Call it first in
// main, before any thread starts.
sigset_t BlockStopSignals();

// Waits until one of `signals` arrives and returns its number.
int WaitForStopSignal(const sigset_t& signals);

}  // namespace app
