// orvane-v4l2-setup run for real, unprivileged, against a fake modprobe that records its
// arguments and plays the module's sysfs folder in a temporary root, as the real one would
// appear and disappear.

#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The test copy, which honours the hooks; and the helper as it is installed, which has none.
const std::string kHelper = ORVANE_V4L2_SETUP_PATH;
const std::string kInstalledBuild = ORVANE_V4L2_SETUP_INSTALLED_BUILD;
const std::string kPolicy = ORVANE_V4L2_POLICY_PATH;
const std::string kInstalledHelper = ORVANE_V4L2_INSTALLED_HELPER;
const std::string kOptions = "options v4l2loopback devices=1 exclusive_caps=1 card_label=\"Orvane (iPad)\"\n";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The blocked and ignored masks that the fake modprobe recorded, for the standard signals
// (1 to 31) only: the C library keeps a few real-time ones of its own.
std::string standardSignals(const std::string& recorded) {
    std::istringstream in(recorded);
    std::string key, value, out;
    while (in >> key >> value) {
        out += key + " " + std::to_string(std::stoull(value, nullptr, 16) & 0x7FFFFFFFull) + " ";
    }
    return out;
}

class V4L2Setup : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDir("orvane-v4l2-setup-");
        root = dir / "root";
        fs::create_directories(root / "etc/modprobe.d");
        fs::create_directories(root / "sys/module");
        // One line per call, the arguments separated by "|". Loading creates the module's
        // folder with exclusive_caps as the arguments ask; "-r" removes it. FAIL_LOAD and
        // FAIL_UNLOAD beside the script make those calls fail the way modprobe does.
        modprobe = dir / "modprobe";
        std::ofstream(modprobe)
            << "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "line=\"\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
               "echo \"${line#|}\" >> \"$here/calls\"\n"
               // Read with the shell's own builtins: a child it waited for would see the
               // shell's signal mask while it waits, not the one it was started with.
               "while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key $value\";; esac; done "
               "< /proc/$$/status >> \"$here/signals\"\n"
               "module=\"$here/root/sys/module/v4l2loopback\"\n"
               "if [ \"$1\" = -r ]; then\n"
               "  [ -e \"$here/FAIL_UNLOAD\" ] && { echo 'modprobe: FATAL: Module v4l2loopback is in use.' >&2; exit "
               "1; }\n"
               "  rm -rf \"$module\"; exit 0\n"
               "fi\n"
               "[ -e \"$here/FAIL_LOAD\" ] && { echo 'modprobe: FATAL: Module v4l2loopback not found.' >&2; exit 1; }\n"
               "caps=N; for a in \"$@\"; do [ \"$a\" = exclusive_caps=1 ] && caps=Y; done\n"
               "mkdir -p \"$module/parameters\"; echo 0 > \"$module/refcnt\"\n"
               "echo \"$caps,N,N,N,N,N,N,N\" > \"$module/parameters/exclusive_caps\"\n";
        fs::permissions(modprobe, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }

    // `prefix` comes before the helper's command: a umask, or another way of starting it.
    Outcome run(const std::vector<std::string>& arguments, const std::string& prefix = "") {
        std::string command = prefix + " env -u PKEXEC_UID ORVANE_V4L2_SETUP_MODPROBE='" + modprobe.string() +
                              "' ORVANE_V4L2_SETUP_ROOT='" + root.string() + "' '" + kHelper + "'";
        for (const auto& argument : arguments) {
            command += " '" + argument + "'";
        }
        command += " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(dir / "out"),
                       test::readFile(dir / "err")};
    }

    // The module as loaded by hand or by an old setup, without exclusive_caps.
    void loadedWithout(int users) {
        fs::create_directories(root / "sys/module/v4l2loopback/parameters");
        std::ofstream(root / "sys/module/v4l2loopback/parameters/exclusive_caps") << "N,N,N,N,N,N,N,N\n";
        std::ofstream(root / "sys/module/v4l2loopback/refcnt") << users << "\n";
    }
    std::string calls() const { return test::readFile(dir / "calls"); }
    std::string exclusiveCaps() const {
        return test::readFile(root / "sys/module/v4l2loopback/parameters/exclusive_caps");
    }

    fs::path dir, root, modprobe;
};

TEST_F(V4L2Setup, LoadRunsModprobeWithTheFixedOptionsAndWritesNothing) {
    const auto r = run({"load"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string loaded = "v4l2loopback|devices=1|exclusive_caps=1|card_label=\"Orvane (iPad)\"\n";
    EXPECT_EQ(calls(), loaded) << "one argument each, the label quoted for the kernel, no shell in between";
    EXPECT_EQ(exclusiveCaps(), "Y,N,N,N,N,N,N,N\n");
    EXPECT_TRUE(fs::is_empty(root / "etc/modprobe.d"));
    EXPECT_FALSE(fs::exists(root / "etc/modules-load.d"));

    EXPECT_EQ(run({"load"}).status, 0);
    EXPECT_EQ(calls(), loaded) << "already ready: modprobe is not run again";
}

TEST_F(V4L2Setup, PersistWritesBothFilesAtomicallyAndLoads) {
    // An older file of ours is replaced as a whole.
    std::ofstream(root / "etc/modprobe.d/orvane-v4l2loopback.conf") << "options v4l2loopback devices=4\n";
    const auto r = run({"load", "--persist"}, "umask 077;");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto modprobeConf = root / "etc/modprobe.d/orvane-v4l2loopback.conf";
    const auto modulesLoad = root / "etc/modules-load.d/orvane-v4l2loopback.conf";
    const auto conf = test::readFile(modprobeConf);
    EXPECT_NE(conf.find("\n" + kOptions), std::string::npos) << conf;
    EXPECT_EQ(conf.find("devices=4"), std::string::npos);
    const auto load = test::readFile(modulesLoad);
    EXPECT_TRUE(load.ends_with("\nv4l2loopback\n")) << load;
    for (const auto& file : {modprobeConf, modulesLoad}) {
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0644u) << file;
    }
    // No temporary file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "etc/modprobe.d"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "etc/modules-load.d"), fs::directory_iterator()), 1);
    EXPECT_EQ(exclusiveCaps(), "Y,N,N,N,N,N,N,N\n");
}

TEST_F(V4L2Setup, LoadedWithoutExclusiveCapsIsUnloadedFirst) {
    loadedWithout(0);
    const auto r = run({"load"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), "-r|v4l2loopback\nv4l2loopback|devices=1|exclusive_caps=1|card_label=\"Orvane (iPad)\"\n");
    EXPECT_EQ(exclusiveCaps(), "Y,N,N,N,N,N,N,N\n");
}

TEST_F(V4L2Setup, ABusyModuleIsLeftLoadedAndSaysSo) {
    loadedWithout(1);
    auto r = run({"load", "--persist"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    EXPECT_EQ(calls(), "") << "nothing is tried on a module in use";
    EXPECT_TRUE(fs::exists(root / "etc/modprobe.d/orvane-v4l2loopback.conf")) << "saved for the next start";
    EXPECT_EQ(exclusiveCaps(), "N,N,N,N,N,N,N,N\n");

    // In use by the time modprobe -r runs.
    loadedWithout(0);
    std::ofstream(dir / "FAIL_UNLOAD");
    r = run({"load"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(calls(), "-r|v4l2loopback\n") << "no load after a failed unload";
    EXPECT_NE(r.err.find("could not be unloaded"), std::string::npos) << r.err;
}

TEST_F(V4L2Setup, AFailingModprobeIsReportedWithItsOwnMessage) {
    std::ofstream(dir / "FAIL_LOAD");
    const auto r = run({"load"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("modprobe: FATAL: Module v4l2loopback not found."), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("orvane-v4l2-setup: modprobe v4l2loopback failed (1)\n")) << r.err;

    fs::remove(dir / "FAIL_LOAD");
    fs::remove(modprobe);
    EXPECT_EQ(run({"load"}).status, 1) << "no modprobe at all";
}

TEST_F(V4L2Setup, RefusesEveryOtherCommandLine) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"unload"},
        {"LOAD"},
        {"load", "--persist", "x"},
        {"--persist", "load"},
        {"load", "--persist=1"},
        {"load", "devices=4"},
        {"load", "card_label=Other"},
        {"load", ""},
        {"load;id"},
    };
    for (const auto& arguments : refused) {
        const auto r = run(arguments);
        EXPECT_EQ(r.status, 2) << (arguments.empty() ? "(none)" : arguments.front());
        EXPECT_EQ(r.err, "orvane-v4l2-setup: usage: orvane-v4l2-setup load [--persist]\n");
    }
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(fs::is_empty(root / "etc/modprobe.d"));
}

TEST_F(V4L2Setup, SymbolicLinksAtTheTargetsAreNotFollowed) {
    const auto victim = dir / "victim";
    std::ofstream(victim) << "precious\n";
    fs::create_symlink(victim, root / "etc/modprobe.d/orvane-v4l2loopback.conf");
    auto r = run({"load", "--persist"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("not a plain file"), std::string::npos) << r.err;
    EXPECT_EQ(test::readFile(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(root / "etc/modprobe.d/orvane-v4l2loopback.conf"));
    EXPECT_EQ(calls(), "") << "nothing loaded when the settings cannot be saved";

    // A linked folder is not entered either.
    fs::remove(root / "etc/modprobe.d/orvane-v4l2loopback.conf");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "etc/modules-load.d");
    r = run({"load", "--persist"});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(V4L2Setup, TheTestHooksAreIgnoredUnderPkexec) {
    // Started by pkexec, the helper acts on the real system only: the real modprobe, never the
    // fake one or the temporary root. It runs as "nobody" when the tests run as root, so that
    // acting on the real system can change nothing; a copy in the open temporary folder lets
    // that user start it.
    const auto helper = dir / "orvane-v4l2-setup";
    fs::copy_file(kHelper, helper);
    fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    std::string command = "env PKEXEC_UID=1000 ORVANE_V4L2_SETUP_MODPROBE='" + modprobe.string() +
                          "' ORVANE_V4L2_SETUP_ROOT='" + root.string() + "' '" + helper.string() +
                          "' load >/dev/null 2>&1 </dev/null";
    if (::geteuid() == 0) {
        command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
    }
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // 0 only where the real module is already loaded as wanted; never 126 or 127 (not started).
    EXPECT_LE(WEXITSTATUS(status), 1);
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(fs::is_empty(root / "etc/modprobe.d"));
    EXPECT_TRUE(fs::is_empty(root / "sys/module"));
}

// Root that keeps the caller's environment (sudo -E, doas keepenv) runs the installed helper
// with whatever hooks the caller set: they must change nothing. The real modprobe path is
// replaced for this run only (a private mount namespace), so the test learns which modprobe ran
// without loading anything; only "load" runs, which writes no file.
TEST_F(V4L2Setup, TheInstalledHelperIgnoresTheHooksForRootWithoutPkexec) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const auto recorder = dir / "real-modprobe";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$*\" >> '" << (dir / "real-calls").string() << "'\nexit 0\n";
    fs::permissions(recorder, fs::perms::owner_all);
    const std::string command = "unshare -m sh -c \"mount --bind '" + recorder.string() +
                                "' /sbin/modprobe && exec env -u PKEXEC_UID ORVANE_V4L2_SETUP_MODPROBE='" +
                                modprobe.string() + "' ORVANE_V4L2_SETUP_ROOT='" + root.string() + "' '" +
                                kInstalledBuild + "' load\" >/dev/null 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LE(WEXITSTATUS(status), 1);
    EXPECT_EQ(calls(), "") << "the fake modprobe ran";
    EXPECT_TRUE(fs::is_empty(root / "sys/module"));
    // Unless the real module is loaded as wanted already, the real path was the one run.
    if (WEXITSTATUS(status) != 0) {
        EXPECT_NE(test::readFile(dir / "real-calls").find("v4l2loopback"), std::string::npos);
    }
}

// A caller's limits and signal settings are not the helper's: a file size limit of 0 would kill
// it in the middle of writing /etc, and ignored or blocked signals would reach modprobe. Root
// lifts the limit; where even root may not (a container without CAP_SYS_RESOURCE), nothing is
// written: no half-written or temporary file is left, and the helper says why.
TEST_F(V4L2Setup, ACallersFileSizeLimitAndIgnoredSignalsDoNotReachTheHelper) {
    const std::string limit = ::geteuid() == 0 ? "ulimit -f 0;" : "ulimit -S -f 0;";
    const auto r = run({"load", "--persist"}, limit + " trap '' TERM INT HUP QUIT USR1;");
    const auto modprobeConf = root / "etc/modprobe.d/orvane-v4l2loopback.conf";
    const auto modulesConf = root / "etc/modules-load.d/orvane-v4l2loopback.conf";
    if (r.status == 0) {
        EXPECT_NE(test::readFile(modprobeConf).find(kOptions), std::string::npos);
        EXPECT_NE(test::readFile(modulesConf).find("v4l2loopback\n"), std::string::npos);
        EXPECT_EQ(standardSignals(test::readFile(dir / "signals")), "SigBlk: 0 SigIgn: 0 ");
    } else {
        EXPECT_EQ(r.status, 4);
        // (Its reason cannot reach a file under this limit either: the status says it.)
        EXPECT_FALSE(fs::exists(modprobeConf));
        EXPECT_EQ(calls(), "");
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / "etc")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    // Without the limit, the signals alone: modprobe gets none of them ignored or blocked.
    fs::remove(dir / "signals");
    EXPECT_EQ(run({"load"}, "trap '' TERM INT HUP QUIT USR1 XFSZ;").status, 0);
    EXPECT_EQ(standardSignals(test::readFile(dir / "signals")), "SigBlk: 0 SigIgn: 0 ");
}

// A temporary file that a killed run left is removed by the next; one of a live run is not.
TEST_F(V4L2Setup, StaleTemporaryFilesOfItsOwnAreRemoved) {
    const auto stale = root / "etc/modprobe.d/.orvane-v4l2loopback.conf.999999999.tmp";
    const auto live = root / ("etc/modprobe.d/.orvane-v4l2loopback.conf." + std::to_string(::getpid()) + ".tmp");
    const auto foreign = root / "etc/modprobe.d/.other.conf.999999999.tmp";
    for (const auto& path : {stale, live, foreign}) {
        std::ofstream(path).flush();
    }
    const auto r = run({"load", "--persist"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(foreign));
}

TEST(V4L2SetupPolicy, NamesTheInstalledHelperAndAsksForAnAdministrator) {
    const auto policy = test::readFile(kPolicy);
    EXPECT_NE(policy.find("<action id=\"com.mostrel.pellix.v4l2-setup\">"), std::string::npos);
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + kInstalledHelper + "</annotate>"),
              std::string::npos);
    EXPECT_NE(policy.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos);
}

} // namespace
} // namespace orvane
