#pragma once
// What the log page shows of the log file: its last 24,000 bytes as lines, with the UTC time
// stamps rewritten as local "MM/dd HH:mm:ss", and every character that the log writer escapes
// shown escaped the same way ("\u202e"), whoever wrote the file. Plain C++; reads only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::dashboard {

inline constexpr std::size_t logTailBytes = 24'000;

// The shown text, or nothing when the file cannot be opened. Empty lines are dropped; above
// logTailBytes the first piece is dropped too, since the seek may have cut it.
std::optional<std::string> readLogTail(const std::filesystem::path& file);

// The line with its leading ISO 8601 time stamp in local time; unchanged when the line has no
// space or its first word is no time stamp.
std::string formatLogLine(const std::string& line);

} // namespace orvane::dashboard
