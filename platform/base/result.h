#pragma once
// The outcome of an operation that can fail: its value, or why it failed. One shape for every
// such operation, so a caller never has to remember whether a value, a null or a flag means
// failure. (std::expected arrives with C++23; this is the part of it we use.)

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvane {

// The reason an operation failed, carried as the text the system shows or logs.
template <typename E = std::string>
struct Failure {
    E reason;
};

template <typename E>
Failure(E) -> Failure<E>;
Failure(const char*)->Failure<std::string>;

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename F>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.reason))) {}

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    [[nodiscard]] T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    [[nodiscard]] const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    [[nodiscard]] T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    [[nodiscard]] const E& failure() const {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename F>
    Result(Failure<F> failure) : failure_(E(std::move(failure.reason))),
                                 failed_(true) {}

    [[nodiscard]] bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const E& failure() const {
        assert(failed_);
        return failure_;
    }

private:
    E failure_{};
    bool failed_ = false;
};

} // namespace orvane
