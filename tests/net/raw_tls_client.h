#pragma once
// A hand-made TLS 1.2 PSK client that goes only as far as the server's answer to its
// ClientKeyExchange. It can send identities that OpenSSL's own client cannot (a trailing NUL),
// and tells apart a refused identity (alert unknown_psk_identity, sent right after the
// ClientKeyExchange) from an accepted one (the server goes on and rejects the made-up Finished).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

inline constexpr int kAlertUnknownPskIdentity = 115;

class RawTlsClient {
public:
    explicit RawTlsClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawTlsClient() { ::close(fd_); }
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    // Runs the handshake up to the server's verdict; the alert description it sent, or nothing
    // when it sent none before closing.
    std::optional<int> attempt(const std::string& identity) {
        if (!connected_) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> hello = {0x03, 0x03};                        // TLS 1.2
        hello.insert(hello.end(), 32, 0x42);                                   // random
        hello.insert(hello.end(), {0x00});                                     // no session id
        hello.insert(hello.end(), {0x00, 0x02, 0x00, 0xA8});                   // PSK-AES128-GCM-SHA256
        hello.insert(hello.end(), {0x01, 0x00});                               // null compression
        hello.insert(hello.end(), {0x00, 0x05, 0xFF, 0x01, 0x00, 0x01, 0x00}); // renegotiation_info
        send(record(0x16, handshake(0x01, hello)));
        // ServerHello ... ServerHelloDone
        for (;;) {
            const auto next = readRecord();
            if (!next) {
                return std::nullopt;
            }
            if (next->first == 0x15) {
                return next->second.size() >= 2 ? std::optional<int>(next->second[1]) : std::nullopt;
            }
            if (next->first == 0x16 && containsHandshake(next->second, 0x0E)) {
                break;
            }
        }
        std::vector<std::uint8_t> exchange = {static_cast<std::uint8_t>(identity.size() >> 8),
                                              static_cast<std::uint8_t>(identity.size())};
        exchange.insert(exchange.end(), identity.begin(), identity.end());
        auto flight = record(0x16, handshake(0x10, exchange));
        const auto changeCipher = record(0x14, {0x01});
        flight.insert(flight.end(), changeCipher.begin(), changeCipher.end());
        // A Finished that cannot decrypt: 8 bytes nonce, 16 bytes text, 16 bytes tag.
        const auto finished = record(0x16, std::vector<std::uint8_t>(40, 0x5A));
        flight.insert(flight.end(), finished.begin(), finished.end());
        send(flight);
        for (;;) {
            const auto next = readRecord();
            if (!next) {
                return std::nullopt;
            }
            if (next->first == 0x15 && next->second.size() >= 2) {
                return next->second[1];
            }
        }
    }

private:
    static std::vector<std::uint8_t> handshake(std::uint8_t type, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> out = {type, static_cast<std::uint8_t>(body.size() >> 16),
                                         static_cast<std::uint8_t>(body.size() >> 8),
                                         static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    static std::vector<std::uint8_t> record(std::uint8_t type, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> out = {type, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8),
                                         static_cast<std::uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    static bool containsHandshake(const std::vector<std::uint8_t>& records, std::uint8_t type) {
        std::size_t at = 0;
        while (at + 4 <= records.size()) {
            if (records[at] == type) {
                return true;
            }
            at += 4 + ((std::size_t{records[at + 1]} << 16) | (std::size_t{records[at + 2]} << 8) | records[at + 3]);
        }
        return false;
    }

    void send(const std::vector<std::uint8_t>& bytes) {
        // The server may close early; what it said before that is still read below.
        (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    bool readExactly(std::uint8_t* into, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 60'000) <= 0) {
                return false;
            }
            const auto n = ::recv(fd_, into + done, count - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> readRecord() {
        std::uint8_t header[5];
        if (!readExactly(header, 5)) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> body((std::size_t{header[3]} << 8) | header[4]);
        if (!readExactly(body.data(), body.size())) {
            return std::nullopt;
        }
        return std::make_pair(header[0], std::move(body));
    }

    int fd_ = -1;
    bool connected_ = false;
};

} // namespace orvane::test
