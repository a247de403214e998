#pragma once
// Making sure the virtual camera component is installed and running, reported the way a system
// extension request reports it: zero or more answers, each delivered on the main thread.

#include "platform/dispatch/executor.h"

#include <functional>
#include <memory>
#include <string>

namespace orvane::system {

// Result values of a finished activation.
inline constexpr int kActivationCompleted = 0;
inline constexpr int kActivationWillCompleteAfterReboot = 1;

// The answer to "an extension with this identifier is installed and would be replaced".
inline constexpr int kReplaceExtension = 1;

// The four answers an activation request can give. Each runs on the executor given to activate();
// an empty function is skipped.
struct ActivationAnswers {
    std::function<int()> replacingExtension;
    std::function<void()> needsUserApproval;
    std::function<void(int result)> finished;
    std::function<void(const std::string& description)> failed;
};

class ExtensionActivator {
public:
    virtual ~ExtensionActivator() = default;
    // Starts the activation of `identifier` and returns at once.
    virtual void activate(const std::string& identifier, std::shared_ptr<dispatch::Executor> main,
                          ActivationAnswers answers) = 0;
};

} // namespace orvane::system
