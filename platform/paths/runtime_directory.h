#pragma once
// The one folder for this user's runtime files (sockets of the camera device interface, the
// single-instance socket). Every such file is found through here, so all parts agree on it and
// none of them falls back to a folder that other users can look into.

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::paths {

// $XDG_RUNTIME_DIR when it is set to an absolute path. Otherwise /run/user/<uid> when that is
// our own private folder (it is on systemd desktops even where the variable got lost, e.g. under
// sudo -E or in cron). Otherwise a private folder of our own in the temporary folder
// ($TMPDIR or /tmp), "orvane-runtime-<uid>": created 0700, used only while it is a real folder
// that we own and nobody else can enter. Empty when none of these can be had; `why` then says
// what was wrong.
std::filesystem::path runtimeDirectory(std::string* why = nullptr);
// The same, with the folder of the per-user session folders given (tests).
std::filesystem::path runtimeDirectory(const std::filesystem::path& sessionFolders, std::string* why);

// This user's home folder: $HOME when it is an absolute path, else the home of the user's entry
// in the passwd database (HOME is lost under some service managers and sudo setups). Nothing
// when neither is there: files that must stay private then have no place, and no shared folder
// such as /tmp stands in for it.
std::optional<std::filesystem::path> homeDirectory();

// An XDG base folder: the variable's value when it is an absolute path, else `fallback` under the
// home folder ("~/.local/state"); nothing without a home.
std::optional<std::filesystem::path> baseDirectory(const char* variable, const std::filesystem::path& fallback);

// Creates every missing folder of `path` with mode 0700 (existing ones are left as they are).
// False with `why` set when the path cannot be made or is no folder.
bool makePrivateDirectories(const std::filesystem::path& path, std::string* why = nullptr);

} // namespace orvane::paths
