#pragma once
// Interrupt and termination requests from the operating system.

namespace tolvane::platform {

// Call first thing in main, before any thread starts: routes interrupt and
// termination to WaitForStopSignal and keeps a closed peer's write from
// killing the process.
void PrepareSignals();
// Blocks until an interrupt or termination request arrives.
void WaitForStopSignal();

}  // namespace tolvane::platform
