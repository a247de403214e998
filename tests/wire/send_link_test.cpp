// orvane-send refuses a link that is not a pairing link before it starts anything: it says why
// and exits with status 2, as for any other wrong argument.

#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

struct Run {
    int exitStatus = -1;
    std::string errorOutput;
};

// Runs orvane-send with these arguments and `input` on its stdin, its standard error into a file.
Run runSend(const std::vector<std::string>& arguments, const std::string& input) {
    const auto dir = test::makeTempDir("orvane-send-link-");
    const auto errors = dir / "stderr";
    const auto given = dir / "stdin";
    std::ofstream(given) << input;
    const std::string binary = ORVANE_SEND_PATH;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!std::freopen(errors.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout) ||
            !std::freopen(given.c_str(), "r", stdin)) {
            ::_exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    Run run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(errors)};
    std::filesystem::remove_all(dir);
    return run;
}

TEST(SendLink, AMalformedLinkIsRefusedWithItsReasonAndStatusTwo) {
    const std::string hex(64, 'a');
    const struct {
        std::string link;
        std::string reason;
    } cases[] = {
        {"https://example.local/?host=a.local&key=" + hex, "not a pairing link"},
        {"pellix://pair?host=studio.local", "not a pairing link"},
        {"pellix://pair?host=studio&key=" + hex, "the link's host is not NAME.local"},
        {"pellix://pair?host=studio.local&key=" + hex.substr(1), "the link's key is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        const auto run =
            runSend({"--link", "-", "--host", "127.0.0.1", "--port", "1", "--seconds", "1"}, c.link + "\n");
        EXPECT_EQ(run.exitStatus, 2) << c.link;
        EXPECT_TRUE(run.errorOutput.starts_with("orvane-send: " + c.reason + "\nusage: orvane-send --link"))
            << c.link << "\n"
            << run.errorOutput;
    }
}

} // namespace
} // namespace orvane
