#pragma once
// A TCP port as both listeners open it (the tablet's TLS-PSK port, the sender page's HTTPS
// port): bound on every interface, both IPv6 and IPv4; a burst of connections taken off the
// kernel's queue in one turn; errors that say "not now" waited out; every peer admitted fairly
// among the places peers come from (PendingAdmission) within a share of an explicit descriptor
// budget; keepalive and a user timeout on every socket; and a peer that has sent nothing by the
// first deadline dropped. What is spoken after that is the owner's: it gets each admitted socket
// with its ticket and gives the ticket back once the peer has proven itself or gone.
//
// Everything runs on the network thread (NetworkThread). Its handlers are called there; start,
// heard, release and close may be called from any thread, and no handler runs once close() has
// taken effect there. An acceptor that was started lives until it is closed.

#include "platform/net/pending_admission.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace orvane::net {

struct AcceptorParameters {
    // 0: the kernel's choice (see Acceptor::port()).
    std::uint16_t port = 0;
    // Peers not yet proven, in all and from one source; see PendingAdmission.
    std::size_t maxPending = 2048;
    std::size_t maxPendingPerSource = 8;
    // Shared with the process's other listeners. None: a budget of its own over the process's
    // descriptor limit, for a listener that is the only one of its process.
    std::shared_ptr<DescriptorBudget> budget{};
    // A peer that has not sent a byte by then is dropped: an idle socket is what a flood is made of.
    std::chrono::milliseconds firstByteTimeout{2000};
    // A peer that vanished (its Wi-Fi gone) is noticed through TCP keepalive while the link is
    // idle, and through the user timeout while sent data stays unacknowledged: about 15 s.
    std::chrono::seconds keepaliveIdle{6};
    std::chrono::seconds keepaliveInterval{3};
    int keepaliveProbes = 3;
    std::chrono::milliseconds userTimeout{15000};
};

class Acceptor final : public std::enable_shared_from_this<Acceptor> {
    struct Private {};

public:
    using Socket = boost::asio::ip::tcp::socket;
    using Ticket = PendingAdmission::Ticket;

    struct Handlers {
        // A peer with a place: its socket, ready for the owner's protocol, and its ticket.
        std::function<void(Socket socket, Ticket ticket)> admitted;
        // A pending peer must go now: it gave its place to a newcomer, or stayed silent past the
        // first deadline. Its ticket is already given back.
        std::function<void(Ticket ticket)> drop;
        // Accepting stopped for good (not a passing shortage), with the error's description.
        std::function<void(const std::string& error)> failed;
    };

    // Binds [::]:port for both IPv6 and IPv4 clients, or 0.0.0.0:port where IPv6 is missing.
    // Null with `error` set (the system's description) when the port cannot be bound.
    static std::shared_ptr<Acceptor> open(AcceptorParameters parameters, std::string& error);

    Acceptor(Private, AcceptorParameters parameters, boost::asio::ip::tcp::acceptor acceptor);
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // The bound port. Any thread.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The most peers it holds pending now, its share of the budget. Any thread.
    [[nodiscard]] std::size_t capacity() const { return admission_.capacity(); }

    void start(Handlers handlers);
    // The peer has sent its first byte: the first deadline no longer applies to it.
    void heard(Ticket ticket);
    // The peer proved itself or went away. A ticket given back already is ignored.
    void release(Ticket ticket);
    void close();

private:
    void accept();
    void acceptFailed(const boost::system::error_code& error);
    void accepted(Socket socket);
    void setOptions(Socket& socket) const;
    void armFirstDeadline();
    void firstDeadlinePassed();

    const AcceptorParameters parameters_;
    const std::uint16_t port_;

    // Network thread only.
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer firstDeadline_;
    bool deadlineArmed_ = false;
    Handlers handlers_;
    bool closed_ = false;
    PendingAdmission admission_;
    // Admitted peers not heard yet, and when each must have spoken: one deadline for all, so in
    // the order they came. Tickets that were heard or released stay in the queue until they reach
    // its front.
    std::unordered_set<Ticket> silent_;
    std::deque<std::pair<Ticket, std::chrono::steady_clock::time_point>> firstDeadlines_;
};

} // namespace orvane::net
