#pragma once
// The sender page's TLS certificate: self-signed, ECDSA P-256, naming the computer's `.local`
// name and its current LAN addresses. It is kept with its private key in one file beside the
// pairing key, readable only by the user, and replaced when the names it must carry change, when
// it nears its end, or when the file was open to others.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::web {

struct CertificateNames {
    std::vector<std::string> dnsNames;  // "name.local"
    std::vector<std::string> addresses; // IPv4 or IPv6 text
    bool operator==(const CertificateNames&) const = default;
};

struct PageCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
    PageCertificate() = default;
    PageCertificate(std::string certificate, std::string key)
        : certificatePem(std::move(certificate)),
          privateKeyPem(std::move(key)) {}
    PageCertificate(const PageCertificate&) = default;
    PageCertificate(PageCertificate&&) = default;
    PageCertificate& operator=(const PageCertificate&) = default;
    PageCertificate& operator=(PageCertificate&&) = default;
    ~PageCertificate();
};

inline constexpr const char* kCertificateFileName = "page-certificate.pem";
// Long enough not to bother the user often, short enough for browsers that cap what they accept.
inline constexpr std::chrono::hours kCertificateLifetime{24 * 825};
inline constexpr std::chrono::hours kRenewBefore{24 * 30};

// Nothing when OpenSSL fails (the error is set then).
std::optional<PageCertificate> makeCertificate(const CertificateNames& names, std::string& error);

// The names a certificate carries, sorted; nothing when the text is no certificate.
std::optional<CertificateNames> certificateNames(const std::string& certificatePem);

// Seconds until the certificate ends (negative once it has); nothing when unreadable.
std::optional<long long> secondsLeft(const std::string& certificatePem);

struct LoadedCertificate {
    std::optional<PageCertificate> certificate;
    // A new one was made and stored.
    bool made = false;
    // Why the stored one was not used, or why none could be made or stored.
    std::string note;
};

// The certificate stored at `path` when it still fits `names` (order does not matter), else a
// new one, stored there (mode 0600, written whole and renamed into place).
LoadedCertificate loadOrMakeCertificate(const std::filesystem::path& path, CertificateNames names);

} // namespace orvane::web
