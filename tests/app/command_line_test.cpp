// The command line of the real orvane program in a private home: help and version on stdout,
// usage on stderr with status 2 for anything else, and none of these starts an instance (no
// socket, no log, no window); --pairing-link prints the link of the stored key; --quit and
// --background against a running (headless) instance. The program runs from a private folder
// without orvane-camera beside it, so that no camera process outlives the test.

#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
const std::string kOrvane = ORVANE_PATH;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::makeTempDir("orvane-command-line-");
        for (const auto* dir : {"home", "state", "config", "data", "run"}) {
            fs::create_directories(root / dir);
        }
        fs::permissions(root / "run", fs::perms::owner_all);
        orvane = root / "bin/orvane";
        fs::create_directories(orvane.parent_path());
        fs::copy_file(kOrvane, orvane);
    }

    void TearDown() override {
        if (instance > 0) {
            ::kill(instance, SIGKILL);
            ::waitpid(instance, nullptr, 0);
        }
    }

    // The environment of a private session without a display; the listener on a free port.
    std::string environment() const {
        std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u DBUS_SESSION_BUS_ADDRESS";
        for (const auto& [name, dir] : {std::pair{"HOME", "home"},
                                        {"XDG_STATE_HOME", "state"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_RUNTIME_DIR", "run"}}) {
            env += std::string(" ") + name + "='" + (root / dir).string() + "'";
        }
        return env + " ORVANE_TEST_LISTENER_PORT=" + std::to_string(port);
    }

    Outcome run(const std::string& arguments) {
        const std::string command = "cd '" + root.string() + "' && " + environment() + " timeout 60 '" +
                                    orvane.string() + "' " + arguments + " >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(root / "out.txt"),
                       test::readFile(root / "err.txt")};
    }

    // orvane started without options, headless; returns once it answers on its socket.
    void startInstance() {
        instance = ::fork();
        if (instance == 0) {
            const std::string command =
                "cd '" + root.string() + "' && exec " + environment() + " '" + orvane.string() + "'";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(root / "run/orvane-instance") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(fs::exists(root / "run/orvane-instance"));
    }

    bool instanceEnded() { return ::waitpid(instance, nullptr, WNOHANG) == instance; }

    void expectNoInstanceStarted() {
        EXPECT_FALSE(fs::exists(root / "run/orvane-instance"));
        EXPECT_FALSE(fs::exists(root / "state/orvane/Library/Logs/Pellix.log"));
    }

    fs::path root;
    fs::path orvane;
    pid_t instance = -1;
    int port = 20000 + static_cast<int>(::getpid() % 30000);
};

TEST_F(CommandLineTest, HelpAndVersionPrintAndLeave) {
    for (const std::string option : {"--help", "-h"}) {
        const auto help = run(option);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: orvane ", 0), 0u) << help.out;
        for (const std::string word : {"--pairing-link", "--sender-link", "--quit", "--version", "ORVAN_SNAPSHOT",
                                       "ホーム", "セットアップ", "記録"}) {
            EXPECT_NE(help.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(help.err, "");
    }
    const auto version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("orvane [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    expectNoInstanceStarted();
}

TEST_F(CommandLineTest, AnythingElseGivesUsageOnStderrAndStatusTwo) {
    for (const std::string arguments :
         {"--bogus", "-platform offscreen", "file.txt", "--help --version", "--quit now"}) {
        SCOPED_TRACE(arguments);
        const auto r = run(arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("orvane: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: orvane "), std::string::npos);
    }
    expectNoInstanceStarted();
}

TEST_F(CommandLineTest, PairingLinkCarriesTheStoredKey) {
    const auto first = run("--pairing-link");
    ASSERT_EQ(first.status, 0) << first.err;
    // The key is made as a start of orvane would make it, and kept.
    const auto key = test::readFile(root / "data/orvane/secrets/com.mostrel.pellix.pairing/receiver");
    ASSERT_EQ(key.size(), 32u);
    std::string hex;
    for (const unsigned char byte : key) {
        static const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_TRUE(std::regex_match(first.out, std::regex("pellix://pair\\?host=[A-Za-z0-9-]+\\.local&key=" + hex + "\n")))
        << first.out;
    EXPECT_EQ(run("--pairing-link").out, first.out);
    expectNoInstanceStarted();
}

TEST_F(CommandLineTest, SenderLinkCarriesTheTokenOfTheStoredKeyOnly) {
    const auto first = run("--sender-link");
    if (first.status == 1) {
        // A machine without a default route has no address to give a phone.
        EXPECT_NE(first.err.find("default route"), std::string::npos) << first.err;
        GTEST_SKIP() << "no default route here";
    }
    ASSERT_EQ(first.status, 0) << first.err;
    const auto key = test::readFile(root / "data/orvane/secrets/com.mostrel.pellix.pairing/receiver");
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(
        std::regex_match(first.out, std::regex("https://[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+:47824/#[A-Za-z0-9_-]{22}\n")))
        << first.out;
    // The same key, the same link; and nothing of the key itself is in it.
    EXPECT_EQ(run("--sender-link").out, first.out);
    EXPECT_EQ(run("--pairing-link").out.find(first.out.substr(first.out.find('#') + 1, 22)), std::string::npos);
    expectNoInstanceStarted();
}

TEST_F(CommandLineTest, QuitEndsTheRunningInstanceAndBackgroundLeavesItAlone) {
    const auto none = run("--quit");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "orvane: not running\n");

    startInstance();
    // A start at login beside a running instance adds nothing and leaves at once.
    EXPECT_EQ(run("--background").status, 0);
    EXPECT_FALSE(instanceEnded());

    const auto quit = run("--quit");
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.err, "");
    // --quit returns only once the process is gone.
    int status = -1;
    ASSERT_EQ(::waitpid(instance, &status, WNOHANG), instance);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    instance = -1;
}

} // namespace
} // namespace orvane
