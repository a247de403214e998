#pragma once
// What the dashboard asks of the desktop: showing the log file in the file manager, opening a
// settings page, and starting the application anew.

#include <QString>

#include <filesystem>
#include <functional>

namespace orvane::dashboard {

// How a request to show a file ended.
enum class RevealOutcome {
    shownByFileManager, // org.freedesktop.FileManager1 took the file
    folderOpened,       // xdg-open was started on the file's folder
    nothingOpened,      // no file manager: nothing that would show the folder as a folder
};

// org.freedesktop.FileManager1.ShowItems with the file selected. Where no file manager answers
// on the session bus, the folder is opened with xdg-open, but only when the desktop's handler of
// folders is a file manager: with none, xdg-open hands a folder to a web browser. `done` (may be
// empty) hears the outcome on the main thread.
void revealFile(const std::filesystem::path& file, std::function<void(RevealOutcome)> done = {});

// Whether the application described by a desktop entry (its text) would show a folder as a web
// page: a web browser that is not also a file manager.
[[nodiscard]] bool desktopEntryIsWebBrowser(const QString& entry);

// The desktop's nearest equivalent of a macOS settings address, or nothing when it has none.
enum class SettingsPage { cameraExtension, displays };
void openSettings(SettingsPage page);

// Starts a new instance one second from now and quits this one, whether or not the start worked.
void relaunchApp();

// How the application quits; relaunchApp uses it. The default ends Qt's event loop.
void setQuitAction(std::function<void()> quit);

} // namespace orvane::dashboard
