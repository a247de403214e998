#pragma once

namespace orvane::system {

// Keeps the session from idling or suspending the app while it exists (a logind idle inhibitor
// where logind answers). Ends when destroyed.
class Activity {
public:
    virtual ~Activity() = default;
};

} // namespace orvane::system
