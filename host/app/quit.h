#pragma once
// The one way the host application ends on request: the tray's quit, Ctrl+Q in the window,
// `orvane --quit` and the relaunch all come here.

namespace orvane::app {

// Stops the receiver in order (listener, connection, meter, camera feed, decoder, idle
// inhibitor), then ends Qt's event loop; main() then leaves the single-instance socket and ends
// the process. Safe to call more than once. Must run on the main thread.
void quitApplication();

// From now on SIGTERM and SIGINT run quitApplication() on the main thread; a second signal, while
// the stop is still running, ends the process at once.
void quitOnStopSignals();

} // namespace orvane::app
