#pragma once
// Which accepted peers a listener keeps while they have not yet proven themselves (a TLS
// handshake, a page's token), fairly among the places they come from. A flood from a handful of
// addresses, or from one host with a whole IPv6 /64, must not keep the one real peer out.
//
// A source (an IPv4 address, or an IPv6 /64, the block one host is usually given to pick its
// addresses from) holds at most `maxPerSource` pending peers: one more is refused at accept,
// before anything is spent on it. When the table is full, a newcomer from a new source, or from
// a source that holds at least two fewer than the busiest source, takes the place of that
// source's oldest peer; any other newcomer is refused (one fewer would only swap the two).
// Either way a flood's own churn costs an accept and a close, and the real peer's attempt is
// never the one pushed out while others hold more.
//
// The table only decides; the listener owns the sockets and closes what it is told to. Not
// thread-safe: a listener calls it from its one network thread or strand.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

namespace orvane::net {

// A peer's source as 16 bytes: an IPv4 address as ::ffff:a.b.c.d (also when it reached a
// dual-stack listener as such), an IPv6 address with its last 64 bits cleared.
using AdmissionSource = std::array<std::uint8_t, 16>;

// From an address in network byte order: 4 bytes for IPv4, 16 for IPv6. None for other lengths.
std::optional<AdmissionSource> admissionSource(std::span<const std::uint8_t> address);

// How many peers one table may hold pending under a descriptor limit of `descriptors` while
// `tables` tables draw on it: `configured` (0: no figure of its own), but never more than the
// table's share of what leaves a quarter of the limit (at least 256 descriptors) for the
// process's other files; at least 16 even under a tiny limit.
std::size_t admissionLimit(std::size_t configured, std::size_t descriptors, std::size_t tables = 1);

// The process's soft limit of open descriptors (1024 when it cannot be read or is unlimited).
std::size_t descriptorLimit();

// The descriptors that pending peers may take, shared evenly by the tables that draw on it. Made
// by whoever starts the listeners and handed to each of them, so that two listeners of one
// process cannot fill its descriptor table between them. Thread-safe.
class DescriptorBudget {
public:
    explicit DescriptorBudget(std::size_t descriptors = descriptorLimit()) : descriptors_(descriptors) {}
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    [[nodiscard]] std::size_t descriptors() const { return descriptors_; }
    // The pending peers it allows in all.
    [[nodiscard]] std::size_t total() const { return admissionLimit(0, descriptors_); }
    // What one of the tables drawing on it may hold now, with a figure of its own (0: none).
    [[nodiscard]] std::size_t share(std::size_t configured) const {
        return admissionLimit(configured, descriptors_, tables_.load());
    }

private:
    friend class PendingAdmission;
    const std::size_t descriptors_;
    std::atomic<std::size_t> tables_{0};
};

class PendingAdmission {
public:
    using Ticket = std::uint64_t;

    struct Decision {
        // The newcomer's place, released once it is no longer pending; none: close it now.
        std::optional<Ticket> admitted;
        // A pending peer that gave up its place to the newcomer: close it now.
        std::optional<Ticket> evicted;
    };

    // `maxPending` as for admissionLimit; `maxPerSource` 0: no cap per source. The table takes
    // a share of `budget` for as long as it lives.
    PendingAdmission(std::size_t maxPending, std::size_t maxPerSource, std::shared_ptr<DescriptorBudget> budget);
    ~PendingAdmission();
    PendingAdmission(const PendingAdmission&) = delete;
    PendingAdmission& operator=(const PendingAdmission&) = delete;

    Decision admit(const AdmissionSource& source);

    // The peer proved itself or went away. A ticket evicted earlier, or released already, is ignored.
    void release(Ticket ticket);

    // The most peers it holds pending now (the share may change as other tables of its budget
    // open and close; a table over a smaller share gives up one place per newcomer until it fits).
    [[nodiscard]] std::size_t capacity() const;
    [[nodiscard]] std::size_t pending() const { return sourceOf_.size(); }

private:
    // A source with pending peers, ranked: the one holding the most first; of several such, the
    // one whose oldest came first.
    struct Rank {
        std::size_t held;
        Ticket oldest;
        AdmissionSource source;
        bool operator<(const Rank& other) const {
            return held != other.held ? held > other.held : oldest < other.oldest;
        }
    };
    using Tickets = std::set<Ticket>; // oldest first

    void unrank(const AdmissionSource& source, const Tickets& tickets);
    void rank(const AdmissionSource& source, const Tickets& tickets);
    Ticket evictOldestOfBusiest();

    const std::size_t maxPending_;
    const std::size_t maxPerSource_;
    const std::shared_ptr<DescriptorBudget> budget_;
    std::map<AdmissionSource, Tickets> bySource_;
    std::unordered_map<Ticket, AdmissionSource> sourceOf_;
    std::set<Rank> ranking_;
    Ticket next_ = 0;
};

} // namespace orvane::net
