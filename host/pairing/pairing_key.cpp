#include "host/pairing/pairing_key.h"

#include "platform/log/log_file.h"

#include <openssl/crypto.h>

namespace orvane::pairing {

KeyQuery pairingKeyQuery(const std::string& account) {
    return KeyQuery{"genericPassword", kPairingService, account};
}

namespace {

// Removes the bytes of a key that is not handed on.
void wipe(std::vector<std::uint8_t>& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace

std::optional<std::vector<std::uint8_t>> loadPairingKey(keystore::SecretStore& store) {
    const auto query = pairingKeyQuery(kPairingAccount);
    auto data = store.read(query.service, query.account);
    if (!data) {
        return std::nullopt;
    }
    if (data->size() != kPairingKeyLength) {
        wipe(*data);
        return std::nullopt;
    }
    return data;
}

std::optional<std::vector<std::uint8_t>> loadOrCreatePairingKey(keystore::SecretStore& store,
                                                                const RandomSource& random) {
    if (auto key = loadPairingKey(store)) {
        return key;
    }
    std::vector<std::uint8_t> key(kPairingKeyLength, 0);
    if (!random || !random(key)) {
        wipe(key);
        return std::nullopt;
    }
    const auto query = pairingKeyQuery(kPairingAccount);
    if (store.addIfAbsent(query.service, query.account, key)) {
        return key;
    }
    // Someone else's item (or one we cannot write): only what is stored counts.
    wipe(key);
    return loadPairingKey(store);
}

std::filesystem::path pairingKeyPath() {
    const auto root = keystore::FileSecretStore::defaultRoot();
    return root ? keystore::FileSecretStore(*root).itemPath(kPairingService, kPairingAccount) : std::filesystem::path();
}

std::optional<std::vector<std::uint8_t>> loadOrCreatePairingKey() {
    const auto root = keystore::FileSecretStore::defaultRoot();
    if (!root) {
        return std::nullopt;
    }
    keystore::FileSecretStore store(*root);
    auto key = loadOrCreatePairingKey(store, keystore::fillRandom);
    const auto path = store.itemPath(kPairingService, kPairingAccount).string();
    if (store.madePrivate()) {
        appendLogLine("ペアリングキーのファイルをほかのユーザーが読めないようにしました：" + path);
    }
    if (!key) {
        std::string problem = store.lastProblem();
        if (problem.empty()) {
            if (auto data = store.read(kPairingService, kPairingAccount)) {
                problem = path + " は " + std::to_string(data->size()) + " バイトです（ペアリングキーは " +
                          std::to_string(kPairingKeyLength) + " バイト）";
                wipe(*data);
            } else {
                problem = store.lastProblem().empty() ? path + " に保存できません" : store.lastProblem();
            }
        }
        appendLogLine("ペアリングキーを使えません（" + problem + "）");
    }
    return key;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

} // namespace orvane::pairing
