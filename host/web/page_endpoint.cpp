/*
 * Runs the sender page and keeps its certificate and link in step with the network. start sets
 * everything up under mutex_ and leaves the rest to the address watch, whose callback, refresh,
 * rereads the addresses, swaps the certificate in the running listener when the names differ, and
 * reports a changed link. refresh, link and port take the same mutex before they touch the shared
 * state.
 */
#include "host/web/page_endpoint.h"

#include "host/web/page_token.h"
#include "host/web/sender_link.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace orvane::web {

namespace {

std::string madeLine(const LoadedCertificate& loaded) {
    return "ブラウザ用の証明書を作りました" + (loaded.note.empty() ? std::string() : "（" + loaded.note + "）");
}

} // namespace

std::unique_ptr<PageEndpoint> PageEndpoint::start(Options options, std::shared_ptr<dispatch::Executor> queue,
                                                  std::weak_ptr<SenderInput> input, std::string& error) {
    // Declared before the lock, so on a failed return the mutex is released before the endpoint
    // that owns it is destroyed. The object keeps its heap address when the pointer is returned,
    // which the watch's captured reference relies on.
    std::unique_ptr<PageEndpoint> endpoint(new PageEndpoint());
    auto& e = *endpoint;
    e.readAddresses_ = options.readAddresses ? std::move(options.readAddresses) : networkAddresses;
    e.linkChanged_ = std::move(options.linkChanged);
    // These copies are taken now because options.listener is moved into the listener further down.
    e.log_ = options.listener.log;
    e.queue_ = queue;
    e.certificatePath_ = std::move(options.certificatePath);
    e.hostName_ = options.listener.computerName;
    e.token_ = pageToken(options.listener.pairingKey);

    // Watching begins before the first reading, so that no change falls between the two.
    std::lock_guard lock(e.mutex_);
    if (options.watch) {
        e.watch_ = std::make_unique<net::AddressWatch>(*options.watch, [&e] { e.refresh(); });
    }
    const auto addresses = e.readAddresses_();
    e.names_ = e.namesFor(addresses);
    auto loaded = loadOrMakeCertificate(e.certificatePath_, e.names_);
    if (!loaded.certificate) {
        error = e.certificatePath_.string() + ": " + loaded.note;
        return nullptr;
    }
    if (loaded.made) {
        e.logLine(madeLine(loaded));
    }
    options.listener.certificate = std::move(*loaded.certificate);
    e.listener_ = PageListener::start(std::move(options.listener), std::move(queue), std::move(input), error);
    if (!e.listener_) {
        return nullptr;
    }
    if (addresses.defaultRoute) {
        e.link_ = senderLinkWithToken(*addresses.defaultRoute, e.listener_->port(), e.token_);
    }
    return endpoint;
}

PageEndpoint::~PageEndpoint() {
    // The watch goes first, since its callback uses the listener and the token.
    watch_.reset();
    listener_.reset();
    OPENSSL_cleanse(token_.data(), token_.size());
}

CertificateNames PageEndpoint::namesFor(const NetworkAddresses& addresses) const {
    CertificateNames names{{hostName_ + ".local"}, addresses.lan};
    // The caller may supply readAddresses_, so order and repeats are settled here; otherwise
    // refresh could see a change where there is none.
    std::sort(names.addresses.begin(), names.addresses.end());
    names.addresses.erase(std::unique(names.addresses.begin(), names.addresses.end()), names.addresses.end());
    return names;
}

void PageEndpoint::logLine(std::string line) const {
    if (!log_) {
        return;
    }
    // Once the queue is gone the line is dropped. The posted task holds its own copies, so it does
    // not depend on this object.
    if (auto queue = queue_.lock()) {
        queue->post([log = log_, line = std::move(line)] { log(line); });
    }
}

void PageEndpoint::refresh() {
    std::lock_guard lock(mutex_);
    if (!listener_) {
        // Still starting: the start reads the addresses itself once the watch runs.
        return;
    }
    const auto addresses = readAddresses_();
    auto names = namesFor(addresses);
    // Off every network (the Wi-Fi is off, the cable out) nothing reaches the page anyway, and
    // the certificate kept is the one the browser already accepted when the computer comes back.
    if (!addresses.lan.empty() && names != names_) {
        auto loaded = loadOrMakeCertificate(certificatePath_, names);
        std::string error = loaded.note;
        // names_ changes only once the listener has taken the certificate; set earlier, a failed
        // swap would look done and not be retried.
        if (loaded.certificate && listener_->useCertificate(*loaded.certificate, error)) {
            names_ = std::move(names);
            if (loaded.made) {
                logLine(madeLine(loaded));
            }
        } else {
            // The one before still serves; the next change tries again.
            logLine("ブラウザ用の証明書を作れません（" + error + "）");
        }
    }
    std::optional<std::string> link;
    if (addresses.defaultRoute) {
        link = senderLinkWithToken(*addresses.defaultRoute, listener_->port(), token_);
    }
    if (link != link_) {
        link_ = link;
        if (linkChanged_) {
            // Runs with mutex_ held, which link() and port() also lock; the callback gets the new
            // value as its argument, empty when the default route is gone.
            linkChanged_(link_);
        }
    }
}

std::optional<std::string> PageEndpoint::link() const {
    std::lock_guard lock(mutex_);
    return link_;
}

std::uint16_t PageEndpoint::port() const {
    std::lock_guard lock(mutex_);
    // start hands out an endpoint only once its listener runs, so the pointer is set here.
    return listener_->port();
}

} // namespace orvane::web
