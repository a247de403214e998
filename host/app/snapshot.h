#pragma once
// Snapshot mode: with ORVAN_SNAPSHOT set, render one dashboard page at 720 x 700 into a PNG at
// twice that size and end the process with status 0, whatever happens. ORVAN_PAGE chooses the
// page by its visible name; anything else gives Home. Nothing is printed or logged, and the
// receiver is never started. ORVANE_SNAPSHOT_V4L2 (notInstalled, notLoaded,
// withoutExclusiveCaps or ready) shows the Setup page's V4L2 step in that state.

#include <optional>
#include <string>

namespace orvane::app {

// The output path when the mode is on ("ORVAN_SNAPSHOT" present, even empty).
std::optional<std::string> snapshotRequest();

// Switches Qt to the offscreen platform and silences its messages; before the QApplication.
void prepareSnapshotEnvironment();

// Renders and ends the process; needs the QApplication.
[[noreturn]] void renderSnapshot(const std::string& path);

} // namespace orvane::app
