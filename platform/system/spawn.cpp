#include "platform/system/spawn.h"

#include "platform/io/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::system {

namespace {

// argv must be built before fork: the child of a threaded process may only make
// async-signal-safe calls.
std::vector<char*> makeArgv(const std::string& program, std::vector<std::string>& storage) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
}

void redirectStandardStreams() {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) {
            ::close(null);
        }
    }
}

} // namespace

bool DetachedProcess::ended() const {
    if (!processFd_) {
        return endedBeforeWatched_;
    }
    pollfd watched{processFd_.get(), POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

Result<DetachedProcess> spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const std::string path = program.string();
    std::vector<std::string> storage = arguments;
    auto argv = makeArgv(path, storage);

    // Reports come back on this pipe, each one atomic write: the middle process tells the
    // program's pid, the program its exec error. A successful exec closes the pipe.
    struct Report {
        int kind;
        int value;
    };
    constexpr int kStarted = 0;
    constexpr int kExecFailed = 1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Failure{path + " を起動するパイプを作れません（" + std::strerror(errno) + "）"};
    }
    io::UniqueFd reading(ends[0]);
    io::UniqueFd writing(ends[1]);
    const int report[2] = {ends[0], ends[1]};
    const pid_t middle = ::fork();
    if (middle < 0) {
        return Failure{path + " を起動するプロセスを作れません（" + std::strerror(errno) + "）"};
    }
    if (middle == 0) {
        // The child ends in exec or _exit: no destructor runs here, descriptors are closed by hand.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild > 0) {
                const Report started{kStarted, grandchild};
                [[maybe_unused]] auto written = ::write(report[1], &started, sizeof started);
            }
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        redirectStandardStreams();
        // Descriptors without close-on-exec (ours or inherited from whoever started us) would
        // otherwise live on in a program that outlives us; only the report pipe stays.
        if (report[1] > 3) {
            ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
        }
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        ::execve(path.c_str(), argv.data(), environ);
        const Report failed{kExecFailed, errno};
        [[maybe_unused]] auto written = ::write(report[1], &failed, sizeof failed);
        ::_exit(127);
    }
    writing.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t started = -1;
    std::optional<int> execError;
    Report received{};
    while (true) {
        const ssize_t got = ::read(reading.get(), &received, sizeof received);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof received)) {
            break;
        }
        if (received.kind == kStarted) {
            started = received.value;
        } else if (received.kind == kExecFailed) {
            execError = received.value;
        }
    }
    if (execError) {
        return Failure{path + " を実行できません（" + std::strerror(*execError) + "）"};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || started <= 0) {
        return Failure{path + " を起動するプロセスを作れませんでした"};
    }
    // The program is no child of ours, so it may have ended and been reaped by now: then there is
    // nothing to watch, and it has ended.
    io::UniqueFd processFd(static_cast<int>(::syscall(SYS_pidfd_open, started, 0)));
    const bool alreadyEnded = !processFd && errno == ESRCH;
    return DetachedProcess(std::move(processFd), alreadyEnded);
}

int runQuietly(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const std::string path = program.string();
    std::vector<std::string> storage = arguments;
    auto argv = makeArgv(path, storage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

Result<void> relaunchSelf() {
    if (auto started = spawnDetached("/bin/sh", {"-c", "sleep 1; exec \"$0\"", ownExecutable().string()}); !started) {
        return Failure{started.failure()};
    }
    return {};
}

} // namespace orvane::system
