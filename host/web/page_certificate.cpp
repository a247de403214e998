/*
 * Makes, reads and stores the page's self-signed certificate with its key. loadOrMakeCertificate
 * is the way in: it reads the file, checks the mode, the key match, the names and the remaining
 * time in that order, and returns the stored pair if all hold. Otherwise makeCertificate builds a
 * pair and writePrivately replaces the file. Names are compared as sorted lists, and OpenSSL's
 * error queue is emptied after failed reads so that an old error is not reported for a later
 * failure.
 */
#include "host/web/page_certificate.h"

#include "platform/keystore/secret_store.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvane::web {

namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// Takes the earliest queued error and drops the rest, so they cannot surface in a later message.
std::string lastError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "OpenSSL failed";
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// Afterwards == compares two CertificateNames as sets, whatever order or repeats they came with.
void sortNames(CertificateNames& names) {
    for (auto* list : {&names.dnsNames, &names.addresses}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
}

// The memory belongs to the BIO and has no terminating zero to rely on, hence the copy by length.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The certificate is both issuer and subject in the context because it signs itself. The value
// "hash" is worked out from the certificate's public key, so that key must be set before.
// X509_add_ext stores a copy, so the local extension is still freed here.
bool addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

Certificate readCertificate(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key readKey(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Key and certificate as one PEM file, key first.
std::optional<PageCertificate> splitPem(const std::string& text) {
    // This is the PKCS#8 marker, the form PEM_write_bio_PrivateKey writes; a key with another
    // heading, such as EC PRIVATE KEY, is not found and the file counts as unreadable.
    const std::string keyEnd = "-----END PRIVATE KEY-----\n";
    const auto end = text.find(keyEnd);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return PageCertificate(text.substr(end + keyEnd.size()), text.substr(0, end + keyEnd.size()));
}

bool writePrivately(const std::filesystem::path& path, const std::string& text, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    // The new file lies in the same directory because rename replaces in one step only within a
    // file system; a reader finds the old file or the new one, not half of it.
    const auto temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL makes the open fail if the name exists again after the unlink, even as a link, and
    // the mode applies from creation, so the key is not first written to a wider file and narrowed
    // later.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = temporary + ": cannot be created";
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = path.string() + ": cannot be written";
        return false;
    }
    return true;
}

} // namespace

PageCertificate::~PageCertificate() {
    // A plain fill just before the memory is freed could be optimised away; OPENSSL_cleanse is
    // made not to be. Each copy wipes its own text.
    OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size());
}

std::optional<PageCertificate> makeCertificate(const CertificateNames& names, std::string& error) {
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate) {
        error = lastError();
        return std::nullopt;
    }
    // Builds the list form OpenSSL parses, for example "DNS:a.local,DNS:b.local"; only the first
    // entry goes without a comma.
    std::string alternatives;
    for (const auto& name : names.dnsNames) {
        alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const auto& address : names.addresses) {
        alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
    }
    std::array<std::uint8_t, 16> serial{};
    keystore::fillRandom(serial);
    serial[0] &= 0x7F; // a positive number
    std::unique_ptr<BIGNUM, Deleter<BN_free>> serialNumber(BN_bin2bn(serial.data(), serial.size(), nullptr));
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    const std::string commonName = names.dnsNames.empty() ? std::string("Orvane") : "Orvane " + names.dnsNames.front();
    const long lifetime = static_cast<long>(std::chrono::seconds(kCertificateLifetime).count());
    // The chain stops at the first failure, and its order matters: version value 2 means X.509 v3,
    // which extensions need; the subject is filled before it is copied as issuer; the public key
    // precedes the key identifier hashed from it; the signature comes last because it covers the
    // rest. The start lies an hour back, so a device with a slightly slow clock accepts the
    // certificate.
    const bool built =
        X509_set_version(certificate.get(), 2) == 1 && serialNumber &&
        BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), lifetime) != nullptr &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate.get(), subject) == 1 && X509_set_pubkey(certificate.get(), key.get()) == 1 &&
        addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(certificate.get(), NID_subject_key_identifier, "hash") &&
        (alternatives.empty() || addExtension(certificate.get(), NID_subject_alt_name, alternatives)) &&
        X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!built) {
        error = lastError();
        return std::nullopt;
    }
    Bio keyBio(BIO_new(BIO_s_mem()));
    Bio certificateBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certificateBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1) {
        error = lastError();
        return std::nullopt;
    }
    return PageCertificate(bioText(certificateBio.get()), bioText(keyBio.get()));
}

std::optional<CertificateNames> certificateNames(const std::string& certificatePem) {
    const auto certificate = readCertificate(certificatePem);
    if (!certificate) {
        ERR_clear_error();
        return std::nullopt;
    }
    CertificateNames names;
    Names alternatives(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
    // A certificate without alternative names gives empty lists, not nullopt.
    const int count = alternatives ? sk_GENERAL_NAME_num(alternatives.get()) : 0;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* text = name->d.dNSName;
            names.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                        static_cast<std::size_t>(ASN1_STRING_length(text)));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
            const int length = ASN1_STRING_length(bytes);
            char text[INET6_ADDRSTRLEN] = {};
            // The field holds raw bytes: 4 are IPv4, 16 are IPv6, and other lengths are skipped.
            // inet_ntop gives them the same spelling as the list from lanAddresses.
            const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
            if (family != AF_UNSPEC && inet_ntop(family, ASN1_STRING_get0_data(bytes), text, sizeof text) != nullptr) {
                names.addresses.emplace_back(text);
            }
        }
    }
    sortNames(names);
    return names;
}

std::optional<long long> secondsLeft(const std::string& certificatePem) {
    const auto certificate = readCertificate(certificatePem);
    if (!certificate) {
        ERR_clear_error();
        return std::nullopt;
    }
    int days = 0;
    int seconds = 0;
    // A null start means now. 29 days and 43200 seconds make 2548800, below the 2592000 of
    // kRenewBefore, so such a certificate is replaced.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate.get())) != 1) {
        return std::nullopt;
    }
    return static_cast<long long>(days) * 86400 + seconds;
}

LoadedCertificate loadOrMakeCertificate(const std::filesystem::path& path, CertificateNames names) {
    sortNames(names);
    LoadedCertificate loaded;
    struct stat info {};
    // lstat does not follow a link, so a link at this path fails the regular-file test below. A
    // missing file skips the block and leaves the note empty.
    if (::lstat(path.c_str(), &info) == 0) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string contents = text.str();
        auto stored = splitPem(contents);
        // stored holds its own copy of the key, so this one can be wiped at once.
        OPENSSL_cleanse(contents.data(), contents.size());
        const auto storedNames = stored ? certificateNames(stored->certificatePem) : std::nullopt;
        const auto left = stored ? secondsLeft(stored->certificatePem) : std::nullopt;
        const auto certificate = stored ? readCertificate(stored->certificatePem) : nullptr;
        const auto key = stored ? readKey(stored->privateKeyPem) : nullptr;
        ERR_clear_error();
        // Any group or other bit counts: 0640 & 077 is 040, so the pair is replaced even if it is
        // otherwise valid, as its key may have been read.
        if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) {
            loaded.note = "open to other users";
        } else if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) {
            ERR_clear_error();
            loaded.note = "unreadable";
        } else if (!storedNames || *storedNames != names) {
            loaded.note = "names changed";
        } else if (!left || *left < std::chrono::seconds(kRenewBefore).count()) {
            loaded.note = "near its end";
        } else {
            loaded.certificate = std::move(stored);
            return loaded;
        }
    }
    std::string error;
    auto made = makeCertificate(names, error);
    if (!made) {
        loaded.note = error;
        return loaded;
    }
    // Key first, since splitPem cuts after the key's end marker.
    std::string text = made->privateKeyPem + made->certificatePem;
    const bool stored = writePrivately(path, text, error);
    OPENSSL_cleanse(text.data(), text.size());
    if (!stored) {
        // Still usable for this run; the next start tries again.
        loaded.note = error;
    }
    loaded.certificate = std::move(made);
    // Also set when the write failed; the note then holds the write error instead of the reason
    // for the change.
    loaded.made = true;
    return loaded;
}

} // namespace orvane::web
