#pragma once

namespace orvane::status {
// The state of one setup step.
enum class StepState { done, action, waiting };
} // namespace orvane::status
