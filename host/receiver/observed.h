#pragma once
// A field of the receiver that the dashboard observes: every write first announces the change
// on the owner's will-change subject (even when the value stays the same), and only the main
// thread may touch it.

#include "platform/dispatch/executor.h"
#include "platform/dispatch/subject.h"

#include <cassert>
#include <utility>

namespace orvane {

template <class T>
class Observed {
public:
    Observed(dispatch::Subject<>& willChange, const dispatch::Executor& main, T initial)
        : willChange_(willChange),
          main_(main),
          value_(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    [[nodiscard]] const T& get() const {
        check();
        return value_;
    }
    [[nodiscard]] const T& operator()() const { return get(); }

    void set(T value) {
        check();
        willChange_.send();
        value_ = std::move(value);
    }

    // Changes the value in place (one notification).
    template <class F>
    void modify(F&& change) {
        check();
        willChange_.send();
        std::forward<F>(change)(value_);
    }

private:
    void check() const { assert(main_.isCurrent() && "observable field touched off the main thread"); }

    dispatch::Subject<>& willChange_;
    const dispatch::Executor& main_;
    T value_;
};

} // namespace orvane
