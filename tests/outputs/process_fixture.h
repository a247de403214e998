/*
 * Gives a test scratch space, child processes and a self-contained media session, all released by
 * destructors. PipeWireSession lays out its folders under a root the caller passes in, builds an
 * environment pointing there with environmentWith, and runs both the long-lived session and
 * short-lived tools through ChildProcess. ChildProcess is the one place that signals and reaps, so
 * the session's start, stop and run reduce to spawn, waitFor and kill. Call start() before run()
 * for tools that need the daemon.
 */
#pragma once

// Real processes for the output tests: a private PipeWire session (pipewire + wireplumber under
// dbus-run-session) and GStreamer consumers, each in its own process group so that everything
// they start is killed with them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::testing {

// Owns one uniquely named folder and deletes it with its contents on destruction. Copying is
// disabled because two owners would delete the same folder.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-outputs-XXXXXX").string();
        // mkdtemp fills in the X characters inside `pattern` itself, so the string holds the real
        // name only after success. On failure path_ stays empty, which callers can test and which
        // makes the destructor do nothing.
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The test's own environment with `overrides` applied (an empty value removes the variable).
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Inherited entries named in `overrides` are dropped here and added back below, so no
        // variable appears twice. With {"HOME", "/x"} and {"DISPLAY", ""}, the result has a single
        // HOME=/x and no DISPLAY. An entry without '=' is compared whole, since substr then takes
        // the full string.
        if (overrides.count(entry.substr(0, eq)) == 0)
            env.push_back(entry);
    }
    for (const auto& [key, value] : overrides) {
        if (!value.empty())
            env.push_back(key + "=" + value);
    }
    return env;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& outputFile = {}) {
        spawn(argv, env, outputFile);
    }
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Standard output and error go to `outputFile` when given (appended), else stay the test's.
    bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outputFile = {}) {
        // The pointer arrays borrow the strings in `argv` and `env`, which outlive the spawn call,
        // and both must end in a null pointer. `argv` must not be empty, because args[0] names the
        // program.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Group 0 makes the child leader of a new group whose id equals its pid. kill() depends on
        // this when it signals -pid_; without it the child would stay in the test's own group.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        // Blocked and ignored signals survive exec. The empty mask and the default actions below
        // stop the test's own signal setup from leaving the child deaf to the SIGTERM that kill()
        // sends first.
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!outputFile.empty()) {
            // Descriptor 1 must be opened before it is duplicated onto 2. Both then share one open
            // file, and O_APPEND keeps earlier contents across restarts.
            posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        pid_t pid = -1;
        // posix_spawnp returns the error number directly, with 0 for success. On failure pid_ and
        // status_ keep their previous values.
        const int res = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (res != 0)
            return false;
        pid_ = pid;
        status_.reset();
        return true;
    }

    // Reflects what waitFor last saw and does not poll, so a child that has just ended still
    // counts as running until the next waitFor.
    bool running() const { return pid_ > 0 && !status_; }

    // The exit status once the process ended within `timeout`, else nothing.
    std::optional<int> waitFor(std::chrono::milliseconds timeout) {
        // Polls every 20 ms, checking the child before the deadline, so a zero timeout still makes
        // one check. The result is the raw waitpid value, to be decoded with WIFEXITED and
        // WEXITSTATUS: exit code 3 arrives as 768, death by SIGTERM as 15. Once stored, it is
        // returned at once by later calls.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && !status_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // ECHILD means there is no such child left to reap. `status` is still 0 then, and
            // storing it ends the wait.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    // Terminates the whole process group: politely, then for sure.
    void kill() {
        // Makes repeated calls harmless: the first one resets pid_, so the destructor can follow
        // an explicit kill().
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        // Returns at once if the leader was already reaped. SIGKILL follows in either case,
        // because other members of the group may outlive the leader or ignore SIGTERM.
        waitFor(std::chrono::seconds(3));
        ::kill(-pid_, SIGKILL);
        if (!status_)
            waitFor(std::chrono::seconds(3));
        // Only the pid is forgotten; status_ stays readable through waitFor until the next
        // successful spawn.
        pid_ = -1;
    }

private:
    // Both the child's pid and its group id; -1 when there is nothing to signal.
    pid_t pid_ = -1;
    // Raw wait status, empty until waitFor has reaped the child.
    std::optional<int> status_;
};

// A PipeWire daemon with WirePlumber in a private runtime folder. Consumers started with env()
// talk to it; in-process clients reach it by socketPath().
class PipeWireSession {
public:
    explicit PipeWireSession(const std::filesystem::path& root) : root_(root) {
        for (const char* sub : {"runtime", "home", "config", "state", "data"}) {
            std::filesystem::create_directories(root_ / sub);
        }
        ::chmod((root_ / "runtime").c_str(), 0700);
    }
    ~PipeWireSession() { stop(); }

    std::filesystem::path runtimeDir() const { return root_ / "runtime"; }
    std::string socketPath() const { return (runtimeDir() / "pipewire-0").string(); }

    std::vector<std::string> env() const {
        const char* binary = std::getenv("ORVANE_BINARY_DIR");
        // With ORVANE_BINARY_DIR set, the GStreamer plugin registry lies outside the session root,
        // so sessions can share one cache instead of each scanning the plugins again.
        const std::filesystem::path registry =
            std::filesystem::path(binary ? binary : root_.c_str()) / "gst-registry-outputs.bin";
        // The empty values remove variables that could lead clients to the user's own PipeWire,
        // D-Bus or display instead of this session.
        return environmentWith({{"XDG_RUNTIME_DIR", runtimeDir().string()},
                                {"HOME", (root_ / "home").string()},
                                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                {"XDG_STATE_HOME", (root_ / "state").string()},
                                {"XDG_DATA_HOME", (root_ / "data").string()},
                                {"GST_REGISTRY", registry.string()},
                                {"PIPEWIRE_REMOTE", ""},
                                {"PIPEWIRE_RUNTIME_DIR", ""},
                                {"DBUS_SESSION_BUS_ADDRESS", ""},
                                {"DISPLAY", ""},
                                {"WAYLAND_DISPLAY", ""},
                                {"ORVANE_TEST_PID", std::to_string(::getpid())}});
    }

    // Starts the session and waits (bounded) until WirePlumber is ready to link nodes.
    bool start() {
        const char* source = std::getenv("ORVANE_SOURCE_DIR");
        const std::string script = std::string(source ? source : ".") + "/tests/outputs/pipewire_session.sh";
        // A marker left from an earlier run would make the loop below report readiness
        // immediately. A missing file is no error for remove().
        std::filesystem::remove(runtimeDir() / "session-ready");
        const std::string log = (runtimeDir() / "session.log").string();
        if (!process_.spawn({"dbus-run-session", "--", "/bin/sh", script}, env(), log))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(runtimeDir() / "session-ready"))
                return true;
            // Serves as both the pause between checks and the test for early death. The optional
            // is tested for presence, so an exit with status 0 counts as death too. If the 20
            // seconds run out instead, the process keeps running until stop() or the destructor.
            if (process_.waitFor(std::chrono::milliseconds(50)))
                return false; // the session died
        }
        return false;
    }

    void stop() {
        // The processes end before their socket and lock file are removed, so a later start()
        // finds neither. Errors are ignored because the files may not exist.
        process_.kill();
        std::error_code ec;
        std::filesystem::remove(runtimeDir() / "pipewire-0", ec);
        std::filesystem::remove(runtimeDir() / "pipewire-0.lock", ec);
    }

    // Runs a tool of the session (pw-dump, gst-launch-1.0 ...) to the end, bounded; its standard
    // output goes to `outputFile`, its errors to the session's tools.log.
    std::optional<int> run(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
                           std::chrono::seconds timeout) {
        // `timeout` ends the tool even if this test dies before it can.
        std::vector<std::string> wrapped = {"/bin/sh",
                                            "-c",
                                            "out=$1; shift; exec \"$@\" 2>>\"$0\" >\"$out\"",
                                            (runtimeDir() / "tools.log").string(),
                                            outputFile.string(),
                                            "timeout",
                                            "-k",
                                            "5",
                                            std::to_string(timeout.count() + 5)};
        // The shell takes tools.log as $0 and the output file as $1, shifts the latter away and
        // becomes `timeout` with the tool behind it. For a 10 second limit, waitFor gives up after
        // 10, while `timeout` would send SIGTERM at 15 and SIGKILL 5 seconds later.
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        ChildProcess tool(wrapped, env());
        // Empty if the spawn failed or time ran out; otherwise the raw wait status. Leaving the
        // function destroys `tool`, which kills whatever remains of its group.
        return tool.waitFor(timeout);
    }

    // Joins the logs under a heading each, for use in failure messages. A file that cannot be
    // opened contributes just its heading.
    std::string logs() const {
        std::string text;
        for (const char* name : {"session.log", "pipewire.log", "wireplumber.log", "tools.log"}) {
            std::ifstream in(runtimeDir() / name);
            text += std::string("--- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

private:
    std::filesystem::path root_;
    ChildProcess process_;
};

} // namespace orvane::testing
