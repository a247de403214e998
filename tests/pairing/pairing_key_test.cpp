/*
 * Checks how the 32-byte pairing key is made, stored and read back. loadOrCreatePairingKey()
 * returns the stored item, or makes and adds one where there is none; an item that is there but
 * cannot be used gives nothing and is not replaced. The fixture points HOME and XDG_DATA_HOME into
 * a temporary folder before each test, so real files can be used, while a store that refuses every
 * add stands in for a lost race. Log messages are compared word for word, so a change of wording
 * has to be made here too.
 */
#include "host/pairing/pairing_key.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace orvane::pairing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector, so a comparison with a key fails instead
// of the helper.
std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Sets 0600 whatever the umask is, so a test that wants a more open file has to change the
    // mode after this call.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. After a failed stat the zeroed struct gives 0.
    return info.st_mode & 07777;
}

// A private HOME and XDG_DATA_HOME for each test, so the user's own secrets are never touched.
class PairingKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }

    // The service is a folder and the account a file in it.
    fs::path itemPath() const { return root_ / "data/orvane/secrets/com.mostrel.pellix.pairing/receiver"; }

    test::TempDir root_{"orvane-key-"};
};

TEST_F(PairingKeyTest, FirstRunStoresAPrivateKeyAndLaterRunsReturnTheSameBytes) {
    // Nothing is stored under root_ yet, so this call has to make the folders as well as the key.
    const auto first = loadOrCreatePairingKey();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(readBytes(itemPath()), *first);
    EXPECT_EQ(modeOf(itemPath()), 0600u);
    EXPECT_EQ(modeOf(itemPath().parent_path()), 0700u);
    EXPECT_EQ(modeOf(root_ / "data/orvane/secrets"), 0700u);
    // Only the item itself remains in the folder (no temporary left behind).
    EXPECT_EQ(std::distance(fs::directory_iterator(itemPath().parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(loadOrCreatePairingKey(), first);
    EXPECT_EQ(loadOrCreatePairingKey(), first);
}

TEST_F(PairingKeyTest, WithoutXdgDataHomeTheKeyLivesUnderHome) {
    ::unsetenv("XDG_DATA_HOME");
    const auto key = loadOrCreatePairingKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(readBytes(root_ / "home/.local/share/orvane/secrets/com.mostrel.pellix.pairing/receiver"), *key);
}

TEST_F(PairingKeyTest, AnItemOfAnyOtherLengthGivesNothingIsLeftUnchangedAndIsLogged) {
    // 31 and 33 lie right beside the valid 32. At 0 the file exists but is empty: it must count as
    // a damaged item, not as a missing one that may be filled.
    for (const std::size_t length : {0u, 1u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> stored(length);
        for (std::size_t i = 0; i < length; ++i) {
            // The bytes run 1, 8, 15 and so on, so a file that was cut, padded or rewritten no
            // longer compares equal.
            stored[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        writeBytes(itemPath(), stored);
        test::LogWatcher log;
        EXPECT_EQ(loadOrCreatePairingKey(), std::nullopt);
        EXPECT_EQ(readBytes(itemPath()), stored);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"ペアリングキーを使えません（" + itemPath().string() + " は " +
                                           std::to_string(length) + " バイトです（ペアリングキーは 32 バイト））"});
        fs::remove(itemPath());
    }
}

TEST_F(PairingKeyTest, AFolderOrALinkInPlaceOfTheKeyIsNamedInTheLogAndKept) {
    const struct {
        const char* name;
        std::function<void()> make;
        const char* problem;
    } cases[] =
        {
            {"a folder", [&] { fs::create_directories(itemPath()); }, " はフォルダです"},
            {"a symbolic link",
             [&] {
        // The target holds 32 bytes, the right length for a key, so the refusal is due to the link
        // and not to the contents.
        writeBytes(root_ / "elsewhere", std::vector<std::uint8_t>(32, 7));
        fs::create_directories(itemPath().parent_path());
        fs::create_symlink(root_ / "elsewhere", itemPath());
             },
             " はシンボリックリンクです"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        test::LogWatcher log;
        EXPECT_EQ(loadOrCreatePairingKey(), std::nullopt);
        // symlink_status looks at the link itself, where exists() on the path would ask about its
        // target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(itemPath()))) << "kept";
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"ペアリングキーを使えません（" + itemPath().string() + c.problem + "）"});
        fs::remove_all(itemPath());
    }
}

TEST_F(PairingKeyTest, AKeyOthersCanReadIsMadePrivateAndThatIsLogged) {
    std::vector<std::uint8_t> stored(32, 0x5A);
    writeBytes(itemPath(), stored);
    // 0644 lets others read but not write. That is repaired, since nobody else could have changed
    // the key; write access is refused in the next test.
    fs::permissions(itemPath(), fs::perms(0644), fs::perm_options::replace);
    test::LogWatcher log;
    EXPECT_EQ(loadOrCreatePairingKey(), stored);
    EXPECT_EQ(modeOf(itemPath()), 0600u);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"ペアリングキーのファイルをほかのユーザーが読めないようにしました：" +
                                       itemPath().string()});
    // After mark(), messages() covers only what follows: the second load finds 0600 already and
    // has nothing to report.
    log.mark();
    EXPECT_EQ(loadOrCreatePairingKey(), stored);
    EXPECT_TRUE(log.messages().empty()) << "said once";
}

// A key file or folder that another user owns or can write to is not ours to trust: it might
// hold their key, or be swapped later. It is refused, kept as it is, and the reason is logged.
TEST_F(PairingKeyTest, AKeyOrFolderOthersCanWriteOrOwnIsRefusedAndKept) {
    const auto folder = itemPath().parent_path();
    struct Case {
        const char* name;
        std::function<void()> make;
        // The path that the message must name and whose mode must not change: the key file in some
        // cases, its folder in others.
        fs::path where;
        std::string problem;
        // The cases that leave this out run for any user.
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a key file others can write",
         [&] {
             writeBytes(itemPath(), std::vector<std::uint8_t>(32, 1));
             fs::permissions(itemPath(), fs::perms(0666), fs::perm_options::replace);
         },
         itemPath(), "others can write to it"},
        {"a folder others can write",
         [&] {
             writeBytes(itemPath(), std::vector<std::uint8_t>(32, 1));
             fs::permissions(folder, fs::perms(0777), fs::perm_options::replace);
         },
         folder, "others can write to it"},
        {"a folder that is a link",
         [&] {
             // The folder behind the link holds a private key file of the right length, so only
             // the link can be the reason for the refusal.
             writeBytes(root_ / "other/receiver", std::vector<std::uint8_t>(32, 1));
             fs::create_directories(folder.parent_path());
             fs::create_symlink(root_ / "other", folder);
         },
         folder, "not a folder of its own (a link, or a file)"},
        {"a key file of another user",
         [&] {
             writeBytes(itemPath(), std::vector<std::uint8_t>(32, 1));
             ASSERT_EQ(::chown(itemPath().c_str(), 65534, 65534), 0);
         },
         itemPath(), "owned by another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // only root can give a file away
        }
        c.make();
        // symlink_status does not follow links, so in the link case this is the state of the link
        // and not of the folder behind it.
        const auto before = fs::symlink_status(c.where).permissions();
        test::LogWatcher log;
        EXPECT_EQ(loadOrCreatePairingKey(), std::nullopt);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"ペアリングキーを使えません（" + c.where.string() + ": " +
                                                           c.problem + "）"});
        EXPECT_EQ(fs::symlink_status(c.where).permissions(), before) << "kept as it is";
        // remove_all takes away the link without following it, so the folder it led to needs the
        // next line. In the other cases that folder does not exist, which is no error.
        fs::remove_all(folder);
        fs::remove_all(root_ / "other");
    }
}

// Folders of the store that others could enter (made by hand, or by an older version) are closed
// to them; the key in them stays usable.
TEST_F(PairingKeyTest, OpenFoldersOfTheStoreAreClosedToOthers) {
    const std::vector<std::uint8_t> stored(32, 0x33);
    writeBytes(itemPath(), stored);
    // 0755 lets others enter and list the folder but not write to it, so the key cannot have been
    // swapped and is still returned. The file itself is already 0600.
    fs::permissions(itemPath().parent_path(), fs::perms(0755), fs::perm_options::replace);
    fs::permissions(root_ / "data/orvane/secrets", fs::perms(0755), fs::perm_options::replace);
    EXPECT_EQ(loadOrCreatePairingKey(), stored);
    EXPECT_EQ(modeOf(itemPath().parent_path()), 0700u);
    EXPECT_EQ(modeOf(root_ / "data/orvane/secrets"), 0700u);
}

TEST_F(PairingKeyTest, AFailingRandomGeneratorGivesNothingAndStoresNothing) {
    keystore::FileSecretStore store(root_ / "data/orvane/secrets");
    // This generator reports failure and leaves the buffer as it was, so a key stored regardless
    // would not be random.
    const auto key = loadOrCreatePairingKey(store, [](std::span<std::uint8_t>) { return false; });
    EXPECT_EQ(key, std::nullopt);
    EXPECT_FALSE(fs::exists(itemPath()));
}

// A store that refuses every add, as a locked or foreign item would.
class RefusingStore final : public keystore::SecretStore {
public:
    std::optional<std::vector<std::uint8_t>> read(const std::string& service, const std::string& account) override {
        ++reads;
        EXPECT_EQ(service, "com.mostrel.pellix.pairing");
        EXPECT_EQ(account, "receiver");
        // The first read finds nothing. Once an add has been tried, afterAdd is handed out, as if
        // another process had stored its key in between.
        return afterAdd && adds > 0 ? afterAdd : std::nullopt;
    }
    // The refusal does not say why, so the caller has to read again to tell a lost race from a
    // plain failure.
    bool addIfAbsent(const std::string&, const std::string&, std::span<const std::uint8_t>) override {
        ++adds;
        return false;
    }
    std::optional<std::vector<std::uint8_t>> afterAdd;
    int reads = 0;
    int adds = 0;
};

TEST(PairingKeyRaceTest, AFailedAddReturnsWhatIsStoredByNow) {
    RefusingStore store;
    store.afterAdd = std::vector<std::uint8_t>(32, 0xAB);
    const auto key = loadOrCreatePairingKey(store, keystore::fillRandom);
    EXPECT_EQ(key, store.afterAdd);
    // One read before the add and one after it. The key that counts is the stored one, not the one
    // just generated.
    EXPECT_EQ(store.reads, 2);
    EXPECT_EQ(store.adds, 1);

    // With afterAdd unset the second read finds nothing either. The generated key is then not
    // returned, because the next start could not find it again.
    RefusingStore empty;
    EXPECT_EQ(loadOrCreatePairingKey(empty, keystore::fillRandom), std::nullopt);
}

TEST_F(PairingKeyTest, TheStoreNeverReplacesAnExistingItem) {
    keystore::FileSecretStore store(root_ / "secrets");
    const std::vector<std::uint8_t> first(32, 1);
    const std::vector<std::uint8_t> second(32, 2);
    EXPECT_TRUE(store.addIfAbsent("svc", "acct", first));
    // The second add is turned down and the first bytes stay, which is what lets two processes
    // starting together agree on one key.
    EXPECT_FALSE(store.addIfAbsent("svc", "acct", second));
    EXPECT_EQ(store.read("svc", "acct"), first);
    EXPECT_EQ(store.read("svc", "other"), std::nullopt);
    // Names that would leave the store's folder are refused.
    EXPECT_FALSE(store.addIfAbsent("..", "acct", first));
    EXPECT_FALSE(store.addIfAbsent("svc", "../escape", first));
    EXPECT_EQ(store.read("svc/..", "acct"), std::nullopt);
}

TEST(PairingKeyQueryTest, NamesTheGenericPasswordOfThePairingService) {
    const auto query = pairingKeyQuery("receiver");
    EXPECT_EQ(query.itemClass, "genericPassword");
    EXPECT_EQ(query.service, "com.mostrel.pellix.pairing");
    EXPECT_EQ(query.account, "receiver");
}

TEST(HexEncodeTest, LowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0F would lose a digit without zero padding, and 0xA0 and 0xFF show the case of
    // the letters.
    const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(hexEncode(bytes), "000fa0ff");
    EXPECT_EQ(hexEncode({}), "");
    std::vector<std::uint8_t> key(32);
    ASSERT_TRUE(keystore::fillRandom(key));
    // The key is random, so only the form can be checked: 32 bytes at two digits each make 64.
    const auto text = hexEncode(key);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

} // namespace
} // namespace orvane::pairing
