#include "platform/net/acceptor.h"

#include "platform/net/network_thread.h"

#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace orvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A burst is taken off the queue in one go: a flood that outruns one accept per turn would fill
// the kernel's queue, and a real peer's connect would then wait for SYN retransmits.
constexpr int kAcceptsPerTurn = 64;

// Accept errors that say "not now" rather than "never": the acceptor waits a moment and goes on.
bool isTransient(const ErrorCode& error) {
    const int value = error.value();
    return error.category() == asio::error::get_system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM || value == ECONNABORTED ||
            value == EPROTO || value == EPERM || value == EINTR || value == EAGAIN);
}

constexpr auto kRetryAfter = std::chrono::milliseconds(100);

ErrorCode bindEverywhere(tcp::acceptor& acceptor, std::uint16_t port) {
    ErrorCode error;
    acceptor.open(tcp::v6(), error);
    const bool dualStack = !error;
    if (!dualStack) {
        error.clear();
        acceptor.open(tcp::v4(), error);
    }
    if (!error && dualStack) {
        acceptor.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(dualStack ? tcp::endpoint(asio::ip::address_v6::any(), port)
                                : tcp::endpoint(asio::ip::address_v4::any(), port),
                      error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (!error) {
        // The burst after the first accept of a turn is taken without waiting.
        acceptor.non_blocking(true, error);
    }
    return error;
}

} // namespace

std::shared_ptr<Acceptor> Acceptor::open(AcceptorParameters parameters, std::string& error) {
    tcp::acceptor acceptor(NetworkThread::context());
    if (const auto failure = bindEverywhere(acceptor, parameters.port)) {
        error = failure.message();
        return nullptr;
    }
    return std::make_shared<Acceptor>(Private{}, std::move(parameters), std::move(acceptor));
}

Acceptor::Acceptor(Private, AcceptorParameters parameters, tcp::acceptor acceptor)
    : parameters_(std::move(parameters)),
      port_(acceptor.local_endpoint().port()),
      acceptor_(std::move(acceptor)),
      retry_(NetworkThread::context()),
      firstDeadline_(NetworkThread::context()),
      admission_(parameters_.maxPending, parameters_.maxPendingPerSource,
                 parameters_.budget ? parameters_.budget : std::make_shared<DescriptorBudget>()) {}

void Acceptor::start(Handlers handlers) {
    NetworkThread::dispatch([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        if (self->closed_) {
            return;
        }
        self->handlers_ = std::move(handlers);
        self->accept();
    });
}

void Acceptor::heard(Ticket ticket) {
    NetworkThread::dispatch([self = shared_from_this(), ticket] { self->silent_.erase(ticket); });
}

void Acceptor::release(Ticket ticket) {
    NetworkThread::dispatch([self = shared_from_this(), ticket] {
        self->silent_.erase(ticket);
        self->admission_.release(ticket);
    });
}

void Acceptor::close() {
    NetworkThread::dispatch([self = shared_from_this()] {
        if (self->closed_) {
            return;
        }
        self->closed_ = true;
        ErrorCode ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
        self->firstDeadline_.cancel();
        self->silent_.clear();
        self->firstDeadlines_.clear();
        // What the handlers hold (their owner, weakly or not) goes now.
        self->handlers_ = {};
    });
}

void Acceptor::accept() {
    acceptor_.async_accept([self = shared_from_this()](const ErrorCode& error, tcp::socket socket) {
        if (self->closed_) {
            return;
        }
        if (error) {
            self->acceptFailed(error);
            return;
        }
        self->accepted(std::move(socket));
        for (int i = 1; i < kAcceptsPerTurn && !self->closed_; ++i) {
            ErrorCode more;
            tcp::socket next(NetworkThread::context());
            self->acceptor_.accept(next, more);
            if (more == asio::error::would_block || more == asio::error::try_again) {
                break;
            }
            if (more) {
                self->acceptFailed(more);
                return;
            }
            self->accepted(std::move(next));
        }
        if (!self->closed_) {
            self->accept();
        }
    });
}

void Acceptor::acceptFailed(const ErrorCode& error) {
    if (!isTransient(error)) {
        auto failed = handlers_.failed;
        closed_ = true;
        ErrorCode ignored;
        acceptor_.close(ignored);
        if (failed) {
            failed(error.message());
        }
        return;
    }
    retry_.expires_after(kRetryAfter);
    retry_.async_wait([self = shared_from_this()](const ErrorCode& waitError) {
        if (!waitError && !self->closed_) {
            self->accept();
        }
    });
}

// A connection from a source at its cap, or one the full table has no place for, is closed here,
// before anything is spent on it.
void Acceptor::accepted(Socket socket) {
    ErrorCode addressError;
    const auto address = socket.remote_endpoint(addressError).address();
    if (addressError) {
        return; // already gone
    }
    const auto source =
        address.is_v4() ? admissionSource(address.to_v4().to_bytes()) : admissionSource(address.to_v6().to_bytes());
    const auto decision = admission_.admit(*source);
    if (decision.evicted) {
        silent_.erase(*decision.evicted);
        if (handlers_.drop) {
            handlers_.drop(*decision.evicted);
        }
    }
    if (!decision.admitted || closed_) {
        return;
    }
    const Ticket ticket = *decision.admitted;
    setOptions(socket);
    silent_.insert(ticket);
    firstDeadlines_.emplace_back(ticket, std::chrono::steady_clock::now() + parameters_.firstByteTimeout);
    armFirstDeadline();
    if (handlers_.admitted) {
        handlers_.admitted(std::move(socket), ticket);
    } else {
        release(ticket);
    }
}

void Acceptor::setOptions(Socket& socket) const {
    const auto& p = parameters_;
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = static_cast<int>(p.keepaliveIdle.count());
    const int interval = static_cast<int>(p.keepaliveInterval.count());
    const int probes = p.keepaliveProbes;
    const unsigned timeout = static_cast<unsigned>(p.userTimeout.count());
    // Best effort: a socket without these still works, it only notices a dead peer later.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    // Small messages (the demand, acknowledgements) leave at once, not after the peer's delayed ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Acceptor::armFirstDeadline() {
    // Peers heard or released meanwhile are passed over.
    while (!firstDeadlines_.empty() && !silent_.contains(firstDeadlines_.front().first)) {
        firstDeadlines_.pop_front();
    }
    if (deadlineArmed_ || firstDeadlines_.empty() || closed_) {
        return;
    }
    deadlineArmed_ = true;
    firstDeadline_.expires_at(firstDeadlines_.front().second);
    firstDeadline_.async_wait([self = shared_from_this()](const ErrorCode& error) {
        self->deadlineArmed_ = false;
        if (!error && !self->closed_) {
            self->firstDeadlinePassed();
        }
    });
}

void Acceptor::firstDeadlinePassed() {
    const auto now = std::chrono::steady_clock::now();
    while (!firstDeadlines_.empty() && firstDeadlines_.front().second <= now && !closed_) {
        const Ticket ticket = firstDeadlines_.front().first;
        firstDeadlines_.pop_front();
        if (silent_.erase(ticket) == 0) {
            continue;
        }
        admission_.release(ticket);
        if (handlers_.drop) {
            handlers_.drop(ticket);
        }
    }
    armFirstDeadline();
}

} // namespace orvane::net
