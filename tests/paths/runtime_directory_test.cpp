/*
 * Checks which folder runtimeDirectory picks, given XDG_RUNTIME_DIR, a root of per-user session
 * folders and TMPDIR, and when it gives an empty path instead. The first test walks a table over
 * one temporary tree: a row starts from the folders and modes left by the rows before it, so their
 * order is part of the test. ScopedEnv brackets the changes to the environment, which the whole
 * process shares, and modeOf reads back the permission bits on disk.
 */
#include "platform/paths/runtime_directory.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace orvane::paths {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for the scope, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied, because the setenv below may invalidate the pointer getenv returned. An
            // unset variable leaves old_ empty, and the destructor then unsets it again instead of
            // leaving an empty string.
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Kept as a pointer, so the name must outlive the object, as the string literals passed here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

mode_t modeOf(const fs::path& path) {
    // lstat reads a link itself and not its target. On failure the zeroed st yields mode 0, which
    // cannot pass for 0700.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(RuntimeDirectory, PrefersTheSessionsFolderAndNeverUsesAFolderOthersCanEnter) {
    const auto root = test::makeTempDir("orvane-runtime-test-");
    const auto sessions = root / "run-user";
    const auto tmp = root / "tmp";
    fs::create_directories(sessions);
    fs::create_directories(tmp);
    const auto uid = std::to_string(::geteuid());
    const auto own = tmp / ("orvane-runtime-" + uid);
    ScopedEnv tmpdir("TMPDIR", tmp.string());

    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::function<void()> prepare;
        std::optional<fs::path> expected; // nullopt: refused
    };
    // Row two has no session folder, row three creates it at 0700, and row four opens it as 0701.
    // It stays open, so the last two rows also fall through to own, which an earlier call has
    // already created.
    const Case cases[] =
        {
            {"the variable, when absolute", "/run/elsewhere", [] {}, fs::path("/run/elsewhere")},
            {"a relative variable is ignored; no session folder: our own private folder", "relative", [] {}, own},
            {"an existing private session folder", std::nullopt,
             [&] {
        fs::create_directories(sessions / uid);
        fs::permissions(sessions / uid, fs::perms::owner_all, fs::perm_options::replace);
             },
             sessions / uid},
            {"a session folder open to others is not ours alone", std::nullopt,
             [&] {
        fs::permissions(sessions / uid, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
             },
             own},
               {"our folder in the temporary folder, made open to others, is refused", std::nullopt,
                [&] { fs::permissions(own, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace); },
                std::nullopt},
               {"a link planted in its place is refused", std::nullopt,
                [&] {
        // The old folder must go first, or creating the link throws. The target is private at
        // 0700, so its mode gives no cause for a refusal.
        fs::remove_all(own);
        fs::create_directories(root / "elsewhere");
        fs::permissions(root / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory_symlink(root / "elsewhere", own);
                },
                std::nullopt},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
        c.prepare();
        std::string why;
        const auto found = runtimeDirectory(sessions, &why);
        if (c.expected) {
            EXPECT_EQ(found, *c.expected) << why;
        } else {
            EXPECT_TRUE(found.empty()) << found;
            EXPECT_NE(why.find(own.string()), std::string::npos) << why;
        }
    }
    EXPECT_EQ(modeOf(root / "elsewhere"), 0700u);
    fs::remove_all(root);
}

TEST(RuntimeDirectory, OurOwnFolderIsCreatedPrivate) {
    const auto root = test::makeTempDir("orvane-runtime-test-");
    ScopedEnv tmpdir("TMPDIR", root.string());
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    const auto old = ::umask(0); // even a careless umask gives a private folder
    const auto found = runtimeDirectory(root / "no-sessions", nullptr);
    ::umask(old);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(modeOf(found), 0700u);
    EXPECT_EQ(runtimeDirectory(root / "no-sessions", nullptr), found) << "the same folder next time";
    fs::remove_all(root);
}

} // namespace
} // namespace orvane::paths
