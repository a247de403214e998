#include "host/app/commands.h"

#include "host/app/shared_receiver.h"
#include "host/app/single_instance.h"
#include "host/pairing/pairing_key.h"
#include "host/pairing/pairing_link.h"
#include "host/web/sender_link.h"
#include "platform/io/unique_fd.h"
#include "platform/system/host_name.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Waits until every thread of the process has ended. A pidfd turns readable exactly then, even
// while the process waits for its parent as a zombie; the main thread alone showing as a zombie in
// /proc is not enough, since the others may still be letting go of the port and the camera.
// Where the kernel has no pidfds, /proc is polled instead.
bool waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
    const io::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        if (errno == ESRCH) {
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (processRuns(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    pollfd ended{pidfd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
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
            << pairing::pairingKeyPath().string() << ") cannot be read\n";
        return 1;
    }
    out << *link << '\n';
    return 0;
}

int printSenderLink(std::ostream& out, std::ostream& err) {
    const auto key = pairing::loadOrCreatePairingKey();
    if (!key) {
        err << "orvane: no sender link: the pairing key (the file " << pairing::pairingKeyPath().string()
            << ") cannot be read\n";
        return 1;
    }
    const auto link = web::senderLink(pagePort(), *key);
    if (!link) {
        err << "orvane: no sender link: this computer has no IPv4 address on the interface of its default "
               "route; connect it to the network that the phone is on\n";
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
    if (!waitForEnd(*pid, std::chrono::seconds(10))) {
        err << "orvane: the running instance (process " << *pid << ") did not end\n";
        return 1;
    }
    return 0;
}

} // namespace orvane::app
