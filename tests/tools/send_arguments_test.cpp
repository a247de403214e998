// orvane-send's answers to command lines it cannot use: a usage line on stderr and exit status 2,
// never an abort, and nothing started.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts the real orvane-send once per table row and checks how it ended and what it wrote to
// stderr. run() builds the argument vector, redirects the child's three standard streams, feeds
// its stdin and drains its stderr before reaping it. The test then decodes the wait status and
// searches the text for the row's message and the usage line. The test's environment changes must
// come before the first run(), because children receive them through environ.
extern char** environ;

namespace {

struct Outcome {
    // The raw waitpid() value, not an exit code: decode it with the W* macros.
    int status = -1;
    std::string err;
};

// `input` is what the program finds on stdin.
Outcome run(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::vector<std::string> all{ORVANE_SEND_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        // These pointers refer into the strings of `all`, which must not grow or change until the
        // spawn is done.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec keeps the original descriptors out of the child, while the copies made by dup2
    // stay open. A child that inherited the write end of its own stdin pipe would never see end of
    // file there.
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int inputFds[2];
    EXPECT_EQ(::pipe2(inputFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, inputFds[0], 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ::close(inputFds[0]);
    // A program that refused its arguments may be gone before its input is written.
    ::signal(SIGPIPE, SIG_IGN);
    // The default input is 101 bytes and fits in the pipe, so this does not block although stderr
    // is not being read yet.
    [[maybe_unused]] const auto written = ::write(inputFds[1], input.data(), input.size());
    ::close(inputFds[1]);
    Outcome result;
    char buffer[4096];
    // Drained before waitpid(): a child blocked on a full stderr pipe would never exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    ::waitpid(pid, &result.status, 0);
    return result;
}

const std::string kLink = "pellix://pair?host=Studio.local&key=" + std::string(64, 'a');

TEST(SendArguments, BadCommandLinesGetTheUsageAndExitTwo) {
    // --local looks in the key store of a home that has none.
    ::setenv("HOME", "/nonexistent/home", 1);
    ::unsetenv("XDG_DATA_HOME");
    const struct {
        std::vector<std::string> arguments;
        const char* says;
        // Rows without an input get a full link, while an explicit "" gives immediate end of file.
        std::string input = kLink + "\n";
    } cases[] = {
        {{"--link", "-", "--port", "abc"}, "--port takes a number from 1 to 65535, not 'abc'"},
        {{"--link", "-", "--port", "70000"}, "--port takes a number"},
        {{"--link", "-", "--port", "80x"}, "--port takes a number"},
        {{"--link", "-", "--port", ""}, "--port takes a number"},
        {{"--link", "-", "--fps", "0"}, "--fps takes a number from 1 to 240"},
        {{"--link", "-", "--seconds", "soon"}, "--seconds takes a number from 0 to 86400"},
        {{"--link", "-", "--colour", "blue"}, "--colour takes six hex digits"},
        {{"--link", "-", "--port"}, "missing value for --port"},
        {{"--link", "-", "--bogus"}, "unknown argument --bogus"},
        {{}, "one of --link -, --link-file PATH or --local is required"},
        {{"--link", "-", "--local"}, "one of --link -, --link-file PATH or --local is required"},
        {{"--link", "-"}, "orvane-send: ", "pellix://pair?host=Studio.local&key=12\n"},
        {{"--link", "-"}, "not a pairing link", ""},
        {{"--link-file", "/nonexistent/link"}, "cannot read the link file /nonexistent/link"},
        // The key never on the command line: a link given there is refused, not used.
        {{"--link", kLink}, "never goes on the command line"},
        {{"--local"}, "no pairing key to use in /nonexistent/home/.local/share/orvane/secrets/"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += " '" + a + "'";
        }
        SCOPED_TRACE(shown);
        const Outcome r = run(c.arguments, c.input);
        // WEXITSTATUS means something only after a normal exit, so a failure here leaves the test
        // and skips the remaining rows.
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
        EXPECT_EQ(WEXITSTATUS(r.status), 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: orvane-send --link -"), std::string::npos) << r.err;
    }
}

} // namespace
