#pragma once
// The sender page as phones on the LAN reach it: its listener, the certificate that names this
// computer's `.local` name and LAN addresses, and the link that the Setup page's second QR code
// carries. Both depend on the network the computer is on. When it moves to another one while
// Orvane runs, refresh() makes a certificate for the new addresses (stored as at the start),
// which serves every connection from then on while pages already connected keep theirs, and
// reports the new link.
//
// With a watch, the kernel's address and route notices call refresh() on the watch's thread.
// Destroying the endpoint stops the watch first, then closes the listener.

#include "host/receiver/sender.h"
#include "host/web/lan_addresses.h"
#include "host/web/page_certificate.h"
#include "host/web/page_listener.h"
#include "platform/net/address_watch.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::web {

class PageEndpoint final : public SenderSource {
public:
    struct Options {
        // Its certificate is filled in here.
        PageListenerParameters listener;
        // Where the certificate is kept (beside the pairing key).
        std::filesystem::path certificatePath;
        // What the certificate and the link are made of; read at the start and on every
        // refresh. Default: networkAddresses().
        std::function<NetworkAddresses()> readAddresses;
        // Calls refresh() when the addresses or routes change. Nothing: only explicit refresh().
        std::optional<net::AddressWatch::Options> watch;
        // Each time the link changes after the start (nothing: no default route), from the
        // thread that refreshed.
        std::function<void(const std::optional<std::string>&)> linkChanged;
    };

    // Loads or makes the certificate and starts the listener. Null with `error` set when either
    // fails. The listener's log receives the endpoint's lines too, on `queue`.
    static std::unique_ptr<PageEndpoint> start(Options options, std::shared_ptr<dispatch::Executor> queue,
                                               std::weak_ptr<SenderInput> input, std::string& error);
    ~PageEndpoint() override;
    PageEndpoint(const PageEndpoint&) = delete;
    PageEndpoint& operator=(const PageEndpoint&) = delete;

    // Reads the addresses again and follows them. From any thread; calls are serialised.
    void refresh();

    [[nodiscard]] std::optional<std::string> link() const;
    [[nodiscard]] std::uint16_t port() const;

private:
    PageEndpoint() = default;
    void logLine(std::string line) const;
    [[nodiscard]] CertificateNames namesFor(const NetworkAddresses& addresses) const;

    mutable std::mutex mutex_;
    std::function<NetworkAddresses()> readAddresses_;
    std::function<void(const std::optional<std::string>&)> linkChanged_;
    std::function<void(std::string)> log_;
    std::weak_ptr<dispatch::Executor> queue_;
    std::filesystem::path certificatePath_;
    std::string hostName_;
    std::string token_;
    std::unique_ptr<PageListener> listener_;
    CertificateNames names_;
    std::optional<std::string> link_;
    // Last, so that it stops before anything it calls into goes.
    std::unique_ptr<net::AddressWatch> watch_;
};

} // namespace orvane::web
