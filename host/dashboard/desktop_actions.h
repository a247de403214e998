#pragma once
// What the dashboard asks of the desktop: showing the log file in the file manager and starting
// the application anew. (No settings page: nothing on a Linux desktop approves a camera or
// attaches a tablet as a display, the two things the dashboard would open one for.)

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

// Starts a new instance one second from now and quits this one, whether or not the start worked.
void relaunchApp();

// How the application quits; relaunchApp uses it. The default ends Qt's event loop.
void setQuitAction(std::function<void()> quit);

} // namespace orvane::dashboard
