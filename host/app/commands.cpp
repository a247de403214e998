#include "host/app/commands.h"

#include "host/app/single_instance.h"
#include "host/pairing/pairing_key.h"
#include "host/pairing/pairing_link.h"
#include "platform/system/host_name.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

namespace orvane::app {

namespace {

// Still holding what it held: a process that has ended but not been waited for by its parent
// (a zombie) holds nothing any more.
bool processRuns(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

} // namespace

int printPairingLink(std::ostream& out, std::ostream& err) {
    auto key = pairing::loadOrCreatePairingKey();
    std::optional<std::string> link;
    if (key) {
        if (const auto name = system::localHostName(); name && !name->empty()) {
            link = pairing::makePairingLink(*name + ".local", *key);
        }
    }
    if (!link) {
        err << "orvane: no pairing link: this computer's host name or the pairing key (the file "
               "~/.local/share/orvane/secrets/com.mostrel.pellix.pairing/receiver) cannot be read\n";
        return 1;
    }
    out << *link << '\n';
    return 0;
}

int quitRunningInstance(std::ostream& err) {
    SingleInstance instance;
    const auto pid = instance.askRunningInstanceToQuit();
    if (!pid) {
        err << "orvane: not running\n";
        return 1;
    }
    // The answer comes before the instance has let go of its port and its camera: wait until
    // the process is gone, so that a start right after this one finds everything free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (processRuns(*pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            err << "orvane: the running instance (process " << *pid << ") did not end\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

} // namespace orvane::app
