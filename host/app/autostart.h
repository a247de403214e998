#pragma once
// "Start at login": an XDG autostart entry, $XDG_CONFIG_HOME/autostart/orvane.desktop, which
// every desktop that follows the XDG autostart rules (and systemd's xdg-autostart generator)
// runs at login. It starts this program with --background, so that logging in does not open
// the window.

#include <QString>

#include <filesystem>

namespace orvane::app {

[[nodiscard]] std::filesystem::path autostartEntryPath();

// The entry that starts `program`.
[[nodiscard]] QString autostartEntry(const QString& program);

// True while an entry exists that the desktop does not skip (Hidden=true).
[[nodiscard]] bool startsAtLogin();

// Writes the entry for `program` or removes it; false when the file could not be changed.
bool setStartAtLogin(bool on, const QString& program);

// An Exec argument quoted by the desktop-entry rules (as it stands in the file).
[[nodiscard]] QString execArgument(const QString& argument);

} // namespace orvane::app
