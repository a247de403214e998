#pragma once
// Per-user secrets, one item per (service, account), kept like a keychain item: added only when
// absent, never updated or deleted by the program, readable only by this user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::keystore {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored bytes, or nothing when there is no item or it cannot be read.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read(const std::string& service,
                                                                        const std::string& account) = 0;

    // Stores the item only if none exists yet. False when one exists or storing failed; an
    // existing item is never touched.
    virtual bool addIfAbsent(const std::string& service, const std::string& account,
                             std::span<const std::uint8_t> data) = 0;
};

// Items as files: <root>/<service>/<account>, folders 0700, files 0600, raw bytes. A folder or
// item that is not this user's, or that others can write to, is refused (lastProblem says why),
// never followed through a symbolic link; folders and items others could only read or enter
// are closed to them.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path root);

    // $XDG_DATA_HOME/orvane/secrets, or ~/.local/share/orvane/secrets; nothing without a home.
    static std::optional<std::filesystem::path> defaultRoot();

    [[nodiscard]] std::optional<std::vector<std::uint8_t>> read(const std::string& service,
                                                                const std::string& account) override;
    bool addIfAbsent(const std::string& service, const std::string& account,
                     std::span<const std::uint8_t> data) override;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path itemPath(const std::string& service, const std::string& account) const {
        return root_ / service / account;
    }
    // Why the last read gave nothing although an item is there ("<path> はフォルダです");
    // empty after a read that found no item or succeeded.
    [[nodiscard]] const std::string& lastProblem() const { return lastProblem_; }
    // Whether a read found an item that others could read and closed it to them (0600).
    [[nodiscard]] bool madePrivate() const { return madePrivate_; }

private:
    std::filesystem::path root_;
    std::string lastProblem_;
    bool madePrivate_ = false;
};

// Fills `out` from the kernel's cryptographically secure generator (getrandom). False on failure.
bool fillRandom(std::span<std::uint8_t> out);

} // namespace orvane::keystore
