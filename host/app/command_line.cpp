/*
 * Maps the process arguments to a single command and supplies the texts that answer help and
 * version requests. The parser prints nothing and does not exit: a bad command line comes back as
 * Command::invalid with the reason, and the caller decides what to show. The usage text is written
 * by hand apart from the option table, so a new option has to be added to both.
 */
#include "host/app/command_line.h"

#include <string_view>

namespace orvane::app {

CommandLine parseCommandLine(int argc, const char* const* argv) {
    // argc counts the program name and may even be 0; the default CommandLine means Command::run.
    if (argc <= 1) {
        return {};
    }
    // Options do not combine: --quit --help gives argc 3 and is refused, though each is valid
    // alone.
    if (argc > 2) {
        return {Command::invalid, "one option at most"};
    }
    const std::string_view option(argv[1]);
    constexpr std::pair<std::string_view, Command> kOptions[] = {
        {"--help", Command::help},
        {"-h", Command::help},
        {"--version", Command::version},
        {"--pairing-link", Command::pairingLink},
        {"--sender-link", Command::senderLink},
        {"--quit", Command::quit},
        {"--background", Command::background},
    };
    // Whole strings are compared: --quit matches, while --quit=1 and --qui are unknown.
    for (const auto& [name, command] : kOptions) {
        if (option == name) {
            return {command, {}};
        }
    }
    return {Command::invalid, "unknown option " + std::string(option)};
}

std::string usageText() {
    return "usage: orvane [--background | --pairing-link | --sender-link | --quit | --version | --help]\n"
           "\n"
           "Turns a tablet into the webcam \"Orvane (iPad)\" of this computer. Without an option,\n"
           "starts Orvane and opens its dashboard; when Orvane already runs, raises its window.\n"
           "\n"
           "  --background    start without opening the window (the tray icon or `orvane` opens it)\n"
           "  --pairing-link  print the pairing link that the QR code on the Setup page carries\n"
           "                  (what `orvane-send --link -` reads on stdin) and exit\n"
           "  --sender-link   print the address that makes a phone's or tablet's browser the camera\n"
           "                  (the second QR code on the Setup page) and exit\n"
           "  --quit          ask the running Orvane to stop, and wait until it has\n"
           "  --version       print the version and exit\n"
           "  --help          print this text and exit\n"
           "\n"
           "Snapshot of a dashboard page into a PNG (no window, exits when written):\n"
           "  ORVAN_SNAPSHOT=FILE.png ORVAN_PAGE=PAGE orvane\n"
           "  with PAGE one of ホーム (the default), セットアップ, 記録.\n";
}

// No line feed at the end, unlike usageText(): the caller adds it.
std::string versionText() {
    return std::string("orvane ") + ORVANE_VERSION;
}

} // namespace orvane::app
