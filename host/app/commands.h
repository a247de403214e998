#pragma once
// The commands that run without a window and end the process: printing the pairing link or the
// sender page's link, and
// asking the running instance to quit. Each returns the exit status.

#include <iosfwd>

namespace orvane::app {

// The link the running (or next) instance publishes: this computer's .local name and the
// stored pairing key, made first if there is none yet, exactly as a start of orvane would.
int printPairingLink(std::ostream& out, std::ostream& err);

// The sender page's address, https://ADDRESS:PORT/#TOKEN: the IPv4 address of the default
// route's interface and the token of the stored pairing key, made first if there is none yet.
int printSenderLink(std::ostream& out, std::ostream& err);

// 0 once the running instance has ended; 1 when none runs or it does not end. Needs a
// QCoreApplication.
int quitRunningInstance(std::ostream& err);

} // namespace orvane::app
