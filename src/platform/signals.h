#pragma once
// Interrupt and termination requests from the operating system.

namespace tolvane::platform {

// Call first thing in main: routes interrupt and termination to
// WaitForStopSignal and keeps a closed peer's write from killing the process.
void PrepareSignals();
// Blocks until an interrupt or termination request arrives (true), or until
// WakeStopSignalWaiter is called (false).
bool WaitForStopSignal();
// Ends one wait of WaitForStopSignal without a request.
void WakeStopSignalWaiter();

}  // namespace tolvane::platform
