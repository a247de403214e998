// orvane-v4l2-setup: loads the v4l2loopback module the way apps that read V4L2 can see the
// camera "Orvane (iPad)" (one device, exclusive_caps=1, that label) and, when asked, keeps it so
// across restarts. It runs as root through pkexec (polkit action com.mostrel.pellix.v4l2-setup),
// so it takes no free-form input at all: the only accepted command lines are
//
//     orvane-v4l2-setup load
//     orvane-v4l2-setup load --persist
//
// Anything else is refused with exit status 2. Other statuses: 0 done, 1 the module could not
// be loaded, 3 the module is in use and could not be unloaded, 4 a configuration file could not
// be written. modprobe is run by its fixed path with an argument vector, never through a shell.

#include "host/status/loopback_module.h"
#include "platform/io/unique_fd.h"
#include "platform/io/write_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace exit_status = orvane::status::helper_exit;
using orvane::status::LoopbackModuleFiles;

constexpr const char* kName = "orvane-v4l2-setup";
constexpr const char* kModprobe = "/sbin/modprobe";
constexpr const char* kModprobeConf = "etc/modprobe.d/orvane-v4l2loopback.conf";
constexpr const char* kModulesLoadConf = "etc/modules-load.d/orvane-v4l2loopback.conf";

struct Settings {
    std::string modprobe = kModprobe;
    // Prefix of /etc (the configuration files) and /sys (the module's state).
    fs::path root = "/";
};

// The tests run a copy of this program built for them, never installed, against a fake modprobe
// and a temporary root. The installed helper has no such hooks at all: a root start that keeps
// the caller's environment (sudo -E, doas keepenv) cannot point it anywhere. Even the test copy
// honours them only when the process has no more rights than whoever started it: real and
// effective ids equal (not set-id) and not started by pkexec, which sets PKEXEC_UID.
Settings settings() {
    Settings s;
#ifdef ORVANE_V4L2_SETUP_TEST_HOOKS
    const bool unprivileged =
        ::getuid() == ::geteuid() && ::getgid() == ::getegid() && std::getenv("PKEXEC_UID") == nullptr;
    if (!unprivileged) {
        return s;
    }
    if (const char* modprobe = ::secure_getenv("ORVANE_V4L2_SETUP_MODPROBE");
        modprobe != nullptr && *modprobe != '\0') {
        s.modprobe = modprobe;
    }
    if (const char* root = ::secure_getenv("ORVANE_V4L2_SETUP_ROOT"); root != nullptr && *root != '\0') {
        s.root = root;
    }
#endif
    return s;
}

// Whatever the caller left behind must not change what root does: signals it ignored or blocked
// (which modprobe would inherit too), or a file size limit that would kill us in the middle of
// writing a configuration file.
void startClean() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::signal(signal, SIG_DFL);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
        // Without the right to raise the hard limit (not root, or root without
        // CAP_SYS_RESOURCE): as far as it goes.
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    }
    // Should a limit remain, going past it is an error to report (writeConfig checks first), not
    // a signal that kills us: our own messages may go to a file too.
    ::signal(SIGXFSZ, SIG_IGN);
}

// Whether a file of `size` bytes can be written under the file size limit that remains (one that
// not even root may lift, in a container without CAP_SYS_RESOURCE): past it, the kernel would
// kill us half-way through, leaving a broken temporary file in /etc.
bool fitsTheSizeLimit(std::size_t size, std::string& why) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= size) {
        return true;
    }
    why = "the file size limit of " + std::to_string(limit.rlim_cur) + " bytes is below the " + std::to_string(size) +
          " bytes to write";
    return false;
}

// The temporary name of a configuration file while this helper writes it.
std::string temporaryName(const std::string& name, pid_t pid) {
    return "." + name + "." + std::to_string(pid) + ".tmp";
}

// Removes temporary files of ours that a run killed half-way left in `dir`: those of `name`
// whose process is gone.
void removeStaleTemporaries(int dir, const std::string& name) {
    const int copy = ::dup(dir);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return;
    }
    const std::string prefix = "." + name + ".";
    while (const dirent* entry = ::readdir(listing)) {
        const std::string found = entry->d_name;
        if (!found.starts_with(prefix) || !found.ends_with(".tmp")) {
            continue;
        }
        const std::string digits = found.substr(prefix.size(), found.size() - prefix.size() - 4);
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const long pid = std::stol(digits);
        struct stat st {};
        if (pid > 0 && pid <= INT32_MAX && (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) &&
            ::fstatat(dir, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(dir, found.c_str(), 0);
        }
    }
    ::closedir(listing);
}

void fail(const std::string& message) {
    std::cerr << kName << ": " << message << "\n";
}

// Runs modprobe with `arguments` (after argv[0]) and a fixed environment; its exit status, or -1
// when it could not be run or did not exit normally.
int runModprobe(const std::string& modprobe, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"modprobe"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path.data(), nullptr};
    // modprobe gets SIGXFSZ back at its default, like every other signal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int error = ::posix_spawn(&child, modprobe.c_str(), nullptr, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        fail("cannot run " + modprobe + ": " + std::strerror(error));
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `text` as root/`relative`, replacing the file as a whole: a temporary file in the same
// folder, mode 0644, synced, renamed over the target. The folder is opened without following a
// symbolic link, and a target that is anything but a plain file (a symbolic link above all) is
// left alone: root must not be steered into writing somewhere else.
bool writeConfig(const fs::path& root, const fs::path& relative, const std::string& text) {
    const fs::path folder = root / relative.parent_path();
    const std::string name = relative.filename().string();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    orvane::io::UniqueFd dir(::open(folder.c_str(), flags));
    if (!dir && errno == ENOENT && ::mkdir(folder.c_str(), 0755) == 0) {
        dir.reset(::open(folder.c_str(), flags));
    }
    if (!dir) {
        fail("cannot open " + folder.string() + ": " + std::strerror(errno));
        return false;
    }
    struct stat existing {};
    if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode)) {
        fail((folder / name).string() + " is not a plain file (a symbolic link?); left as it is");
        return false;
    }
    removeStaleTemporaries(dir.get(), name);
    if (std::string why; !fitsTheSizeLimit(text.size(), why)) {
        fail("cannot write " + (folder / name).string() + ": " + why);
        return false;
    }
    const std::string temporary = temporaryName(name, ::getpid());
    orvane::io::UniqueFd fd(
        ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        fail("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
        return false;
    }
    const bool written =
        ::fchmod(fd.get(), 0644) == 0 && orvane::io::writeAll(fd.get(), text) == 0 && ::fsync(fd.get()) == 0;
    const int savedErrno = errno;
    fd.reset();
    if (!written || ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        fail("cannot write " + (folder / name).string() + ": " + std::strerror(written ? errno : savedErrno));
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    ::fsync(dir.get());
    return true;
}

bool persist(const fs::path& root) {
    const std::string header =
        "# Written by orvane-v4l2-setup: the camera \"Orvane (iPad)\" for apps that read V4L2.\n";
    return writeConfig(root, kModprobeConf,
                       header + "options v4l2loopback " + orvane::status::loopbackOptions() + "\n") &&
           writeConfig(root, kModulesLoadConf, header + "v4l2loopback\n");
}

int load(const Settings& s, bool persisted) {
    const LoopbackModuleFiles files{.root = s.root, .kernelRelease = {}};
    const std::string module(orvane::status::kLoopbackModule);
    const std::string later = persisted ? " The settings are saved: it loads as needed after a restart." : "";
    if (orvane::status::loopbackModuleLoaded(files)) {
        if (orvane::status::loopbackExclusiveCaps(files)) {
            std::cout << kName << ": v4l2loopback is already loaded with exclusive_caps=1\n";
            return exit_status::ok;
        }
        // Its options are fixed while it is loaded: it has to go first. modprobe -r would fail
        // on a busy module too; the count says why before anything is tried.
        if (const auto users = orvane::status::loopbackModuleUsers(files); users && *users > 0) {
            fail("v4l2loopback is loaded without exclusive_caps=1 and in use (" + std::to_string(*users) +
                 "), so it cannot be reloaded." + later);
            return exit_status::busy;
        }
        if (const int status = runModprobe(s.modprobe, {"-r", module}); status != 0) {
            fail("v4l2loopback is loaded without exclusive_caps=1 and could not be unloaded (modprobe -r: " +
                 std::to_string(status) + ")." + later);
            return exit_status::busy;
        }
    }
    if (const int status =
            runModprobe(s.modprobe, {module, "devices=1", "exclusive_caps=1",
                                     "card_label=\"" + std::string(orvane::status::kLoopbackCardLabel) + "\""});
        status != 0) {
        fail("modprobe v4l2loopback failed (" + std::to_string(status) + ")");
        return exit_status::loadFailed;
    }
    if (!orvane::status::loopbackModuleLoaded(files) || !orvane::status::loopbackExclusiveCaps(files)) {
        fail("v4l2loopback was loaded, but exclusive_caps=1 is not in effect");
        return exit_status::loadFailed;
    }
    std::cout << kName << ": v4l2loopback loaded with exclusive_caps=1\n";
    return exit_status::ok;
}

} // namespace

int main(int argc, char** argv) {
    startClean();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool plain = arguments == std::vector<std::string>{"load"};
    const bool persisted = arguments == std::vector<std::string>{"load", "--persist"};
    if (!plain && !persisted) {
        fail("usage: orvane-v4l2-setup load [--persist]");
        return exit_status::usage;
    }
    const Settings s = settings();
    // Saved first: when the loaded module is busy, a restart still brings the right options.
    if (persisted && !persist(s.root)) {
        return exit_status::configFailed;
    }
    return load(s, persisted);
}
