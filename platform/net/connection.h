#pragma once
// The connection and listener as the receiver sees them: three states that matter (ready after
// the handshake, failed, cancelled once closed), exact-size receives, fire-and-forget sends.
// Every handler runs on the executor passed to start(); the connection does not keep that
// executor alive, and once it is gone nothing more is delivered.

#include "platform/dispatch/executor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::net {

class Connection {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };

    // The error text is empty except with `failed`.
    using StateHandler = std::function<void(State, const std::string& error)>;

    // `data` is empty when nothing came; `error` is set when the read failed. A receive with
    // minimum == maximum == n completes with exactly n bytes, or with fewer once the stream
    // ended or failed.
    using ReceiveCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> data, bool isComplete,
                                                 std::optional<std::string> error)>;

    virtual ~Connection() = default;

    // Replaces the state handler; an empty function removes it.
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start(std::shared_ptr<dispatch::Executor> queue) = 0;
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    // Queued in order; the outcome is not reported.
    virtual void send(std::vector<std::uint8_t> message) = 0;
    // Idempotent. The cancelled state follows, once.
    virtual void cancel() = 0;
};

class Listener {
public:
    enum class State { setup, waiting, ready, failed, cancelled };
    using StateHandler = std::function<void(State, const std::string& error)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    virtual ~Listener() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    virtual void start(std::shared_ptr<dispatch::Executor> queue) = 0;
    virtual void cancel() = 0;
};

// A listener, or the description of why it could not be created.
struct ListenerResult {
    std::shared_ptr<Listener> listener;
    std::string error;
};

} // namespace orvane::net
