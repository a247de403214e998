#pragma once
// The one log file: "<time stamp in UTC> <message>\n" per event, appended, never rewritten.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// $XDG_STATE_HOME/orvane/Library/Logs/Pellix.log (default ~/.local/state/orvane/...), resolved
// on first use and fixed for the rest of the process.
const std::filesystem::path& logFileURL();

// Appends one whole line, even with writers on several threads or processes. Every failure is
// silent: the line is lost and the caller goes on. The line is in the file when this returns.
void appendLogLine(std::string_view text);

// "2024-03-05T14:07:09Z": ISO 8601 in UTC with seconds, no fraction.
std::string logTimeStamp(std::chrono::system_clock::time_point when);

} // namespace orvane
