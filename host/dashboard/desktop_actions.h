#pragma once
// What the dashboard asks of the desktop: showing the log file in the file manager, opening a
// settings page, and starting the application anew.

#include <QString>

#include <filesystem>

namespace orvane::dashboard {

// org.freedesktop.FileManager1.ShowItems with the file selected; where no file manager answers
// on the session bus, the folder is opened instead.
void revealFile(const std::filesystem::path& file);

// The desktop's nearest equivalent of a macOS settings address, or nothing when it has none.
enum class SettingsPage { cameraExtension, displays };
void openSettings(SettingsPage page);

// Starts a new instance one second from now and quits this one, whether or not the start worked.
void relaunchApp();

} // namespace orvane::dashboard
