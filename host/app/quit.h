#pragma once
// The one way the host application ends on request: the tray's quit, Ctrl+Q in the window,
// `orvane --quit` and the relaunch all come here.

namespace orvane::app {

// Ends Qt's event loop; main() then leaves the single-instance socket and ends the process.
// Safe to call more than once. Must run on the main thread.
void quitApplication();

} // namespace orvane::app
