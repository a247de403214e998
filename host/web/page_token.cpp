#include "host/web/page_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string_view>

namespace orvane::web {

namespace {

constexpr std::string_view kLabel = "orvane sender page token";

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
    return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string base64Url(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            v |= std::uint32_t{bytes[i + 1]} << 8;
        }
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        if (rest == 2) {
            text += alphabet[(v >> 6) & 63];
        }
    }
    return text;
}

std::string pageToken(std::span<const std::uint8_t> pairingKey) {
    auto mac = hmacSha256(pairingKey, bytesOf(kLabel));
    auto token = base64Url(std::span(mac).first(kTokenBytes));
    OPENSSL_cleanse(mac.data(), mac.size());
    return token;
}

std::array<std::uint8_t, kAnswerBytes> expectedAnswer(const std::string& token, std::span<const std::uint8_t> nonce) {
    return hmacSha256(bytesOf(token), nonce);
}

bool answerMatches(const std::string& token, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> answer) {
    if (token.empty() || answer.size() != kAnswerBytes) {
        return false;
    }
    const auto expected = expectedAnswer(token, nonce);
    return CRYPTO_memcmp(expected.data(), answer.data(), kAnswerBytes) == 0;
}

} // namespace orvane::web
