#pragma once
// The sender page's secret. It is derived from the pairing key, so a new pairing key revokes every
// page that was ever opened, and one-way, so a leaked token does not reveal the key.
//
//   token = base64url(HMAC-SHA256(pairing key, "orvane sender page token")[0..16))   22 characters
//
// The token travels only in the fragment of the page's address, which browsers never send. The
// page proves it on the WebSocket by answering the host's random nonce with
// HMAC-SHA256(key = the token's 22 ASCII bytes, nonce), which WebCrypto computes as it stands.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace orvane::web {

inline constexpr std::size_t kTokenBytes = 16;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kAnswerBytes = 32;

std::string pageToken(std::span<const std::uint8_t> pairingKey);

// HMAC-SHA256(token, nonce).
std::array<std::uint8_t, kAnswerBytes> expectedAnswer(const std::string& token, std::span<const std::uint8_t> nonce);

// Whether `answer` is the right answer, compared in constant time.
bool answerMatches(const std::string& token, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> answer);

// RFC 4648 section 5, without padding.
std::string base64Url(std::span<const std::uint8_t> bytes);

} // namespace orvane::web
