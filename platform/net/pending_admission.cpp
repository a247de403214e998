/*
 * Decides which peers may stay while still unproven, by counting them per source. An address is
 * first reduced to a 16-byte source; admit() then gives out a ticket, refuses, or evicts a ticket
 * of the busiest source to make room, and release() takes a ticket back. Three indexes describe
 * the same tickets: by source, by ticket, and a ranking of sources by how many they hold. They
 * must change together. Tables share just the budget, whose atomic count of tables sets how large
 * each may grow.
 */
#include "platform/net/pending_admission.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace orvane::net {

std::optional<AdmissionSource> admissionSource(std::span<const std::uint8_t> address) {
    AdmissionSource source{};
    if (address.size() == 4) {
        source[10] = 0xFF;
        source[11] = 0xFF;
        std::copy(address.begin(), address.end(), source.begin() + 12);
        return source;
    }
    if (address.size() != 16) {
        return std::nullopt;
    }
    const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        address[10] == 0xFF && address[11] == 0xFF;
    // A mapped address is its IPv4 address, which already has this form; any other keeps its /64.
    std::copy(address.begin(), address.begin() + (mapped ? 16 : 8), source.begin());
    return source;
}

// With 1024 descriptors and two tables, 256 are left for other files and each table gets 768 / 2 =
// 384; a configured 100 lowers that to 100, a configured 500 changes nothing.
std::size_t admissionLimit(std::size_t configured, std::size_t descriptors, std::size_t tables) {
    const std::size_t room = std::max<std::size_t>(256, descriptors / 4);
    const std::size_t available = descriptors > room ? descriptors - room : 0;
    const std::size_t allowed = std::max<std::size_t>(16, available / std::max<std::size_t>(1, tables));
    return configured > 0 ? std::min(configured, allowed) : allowed;
}

std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

PendingAdmission::PendingAdmission(std::size_t maxPending, std::size_t maxPerSource,
                                   std::shared_ptr<DescriptorBudget> budget)
    : maxPending_(maxPending),
      maxPerSource_(maxPerSource),
      budget_(std::move(budget)) {
    ++budget_->tables_;
}

PendingAdmission::~PendingAdmission() {
    --budget_->tables_;
}

std::size_t PendingAdmission::capacity() const {
    return budget_->share(maxPending_);
}

PendingAdmission::Decision PendingAdmission::admit(const AdmissionSource& source) {
    const auto found = bySource_.find(source);
    const std::size_t held = found == bySource_.end() ? 0 : found->second.size();
    if (maxPerSource_ > 0 && held >= maxPerSource_) {
        return {};
    }
    Decision decision;
    if (pending() >= capacity()) {
        // A source already in the table gets another place only where that leaves the table more
        // even: one place short of the busiest, it would just swap which of the two is busiest,
        // and two floods one apart would push each other out at their full rate.
        const std::size_t afterwards = held == 0 ? 0 : held + 1;
        // With the busiest source at 5, one holding 3 would reach 4 and gets in, while one holding
        // 4 would reach 5 and is refused. A new source counts as 0, so it gets in even when the
        // busiest holds just 1.
        if (ranking_.empty() || afterwards >= ranking_.begin()->held) {
            return {};
        }
        decision.evicted = evictOldestOfBusiest();
    }
    const Ticket ticket = next_++;
    auto& tickets = bySource_[source];
    // A rank is keyed by count and oldest ticket, so the old entry must go before the set changes;
    // afterwards its key could not be rebuilt and a stale rank would stay behind.
    unrank(source, tickets);
    tickets.insert(ticket);
    rank(source, tickets);
    sourceOf_.emplace(ticket, source);
    decision.admitted = ticket;
    return decision;
}

void PendingAdmission::release(Ticket ticket) {
    const auto owner = sourceOf_.find(ticket);
    if (owner == sourceOf_.end()) {
        return;
    }
    // Copied, because erasing the entry destroys the original.
    const auto source = owner->second;
    sourceOf_.erase(owner);
    const auto found = bySource_.find(source);
    unrank(source, found->second);
    found->second.erase(ticket);
    if (found->second.empty()) {
        bySource_.erase(found);
    } else {
        rank(source, found->second);
    }
}

PendingAdmission::Ticket PendingAdmission::evictOldestOfBusiest() {
    const Ticket oldest = ranking_.begin()->oldest;
    release(oldest);
    return oldest;
}

void PendingAdmission::unrank(const AdmissionSource& source, const Tickets& tickets) {
    if (!tickets.empty()) {
        ranking_.erase(Rank{tickets.size(), *tickets.begin(), source});
    }
}

void PendingAdmission::rank(const AdmissionSource& source, const Tickets& tickets) {
    if (!tickets.empty()) {
        ranking_.insert(Rank{tickets.size(), *tickets.begin(), source});
    }
}

} // namespace orvane::net
