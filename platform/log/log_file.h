#pragma once
// The one log file: "<time stamp in UTC> <message>\n" per event, appended, never rewritten.
// The host and the camera process both append to it. Once it reaches kLogRotateBytes it becomes
// Pellix.log.1 (replacing the one before) and a new file starts, so it never grows without bound.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// $XDG_STATE_HOME/orvane/Library/Logs/Pellix.log (default ~/.local/state/orvane/..., the home
// taken from the passwd entry when HOME is unset), resolved on first use and fixed for the rest
// of the process. Empty when this user has no home at all: the log then goes nowhere (never to
// a shared folder), and the first line lost says so on stderr. The file is 0600 in folders made
// 0700; a symbolic link or another user's file in its place is never written.
const std::filesystem::path& logFileURL();

inline constexpr std::uintmax_t kLogRotateBytes = 4 * 1024 * 1024;

// Appends one whole line, even with writers on several threads or processes. The line is in the
// file when this returns. Text from a peer can reach the log, so no text may break or dress up a
// line: control characters (C0, DEL and C1) are written as escapes, "\x1b" or "\u009b", and so
// are the invisible characters that break or reorder a line on screen (U+2028/9, the direction
// marks, embeddings and isolates U+200E/F, U+202A..E, U+2066..9, and U+FEFF), "\u2028"; nothing
// else changes. A line that cannot be written is lost and the caller goes on; the first
// such loss of the process is reported once on stderr.
void appendLogLine(std::string_view text);

// The text as appendLogLine writes it.
std::string escapeLogText(std::string_view text);

// "2024-03-05T14:07:09Z": ISO 8601 in UTC with seconds, no fraction.
std::string logTimeStamp(std::chrono::system_clock::time_point when);

} // namespace orvane
