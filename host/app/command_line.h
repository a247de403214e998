#pragma once
// What the command line asks of orvane. Everything but a plain start (or --background) is
// answered without a window: help, version, the pairing link, the sender page's link, or a request to the running
// instance to quit.

#include <string>

namespace orvane::app {

enum class Command {
    run,        // open the dashboard (or raise the running instance's window)
    background, // start without a window; the tray or a further start opens it
    help,
    version,
    pairingLink, // print the link that the QR code carries
    senderLink,  // print the address of the sender page, for a phone's browser
    quit,        // ask the running instance to stop
    invalid,     // usage on stderr, exit status 2
};

struct CommandLine {
    Command command = Command::run;
    std::string problem; // for invalid: what was wrong
};

[[nodiscard]] CommandLine parseCommandLine(int argc, const char* const* argv);

// The usage text, ending in a line feed.
[[nodiscard]] std::string usageText();

// "orvane <version>".
[[nodiscard]] std::string versionText();

} // namespace orvane::app
