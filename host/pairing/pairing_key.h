#pragma once
// The pairing key: 32 random bytes made on first use and kept in the user's secret store, so an
// iPad that scanned the QR code once keeps working across restarts. The key is never logged.

#include "platform/keystore/secret_store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::pairing {

inline constexpr std::size_t kPairingKeyLength = 32;
inline constexpr const char* kPairingService = "com.mostrel.pellix.pairing";
inline constexpr const char* kPairingAccount = "receiver";

// Which item holds the key: a generic password under a service and an account.
struct KeyQuery {
    std::string itemClass;
    std::string service;
    std::string account;
    bool operator==(const KeyQuery&) const = default;
};

KeyQuery pairingKeyQuery(const std::string& account);

// Where the key file of this user is ($XDG_DATA_HOME/orvane/secrets/..., or under
// ~/.local/share when that is not set): the path that messages name. Empty without a home.
std::filesystem::path pairingKeyPath();

// Fills the buffer with secure random bytes; false when the generator fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The stored key when the item holds exactly 32 bytes; anything else gives nothing.
std::optional<std::vector<std::uint8_t>> loadPairingKey(keystore::SecretStore& store);

// The stored key, else a new one that was stored, else (random failure, or an item that exists
// but is no key) nothing. An existing item is never replaced.
std::optional<std::vector<std::uint8_t>> loadOrCreatePairingKey(keystore::SecretStore& store,
                                                                const RandomSource& random);

// The same with the user's own store and the kernel's generator. A key file that cannot serve
// (of another size, a folder, unreadable) is kept as it is and logged with its path and what is
// wrong; one that others could read is made 0600, and that is logged too.
std::optional<std::vector<std::uint8_t>> loadOrCreatePairingKey();

// Lower-case hexadecimal, two digits per byte, no separator.
std::string hexEncode(std::span<const std::uint8_t> bytes);

} // namespace orvane::pairing
