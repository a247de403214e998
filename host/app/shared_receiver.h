#pragma once
// The one Receiver of the process and the real components it is wired to.

#include "host/receiver/receiver.h"

#include <cstdint>
#include <memory>

namespace orvane::app {

// The real services: the Qt main thread, the JSON defaults, the camera device interface, the
// pairing key, the host name, the TLS listener, the orvane-camera activation and the idle
// inhibitor. Needs the QApplication.
ReceiverServices makeAppServices();

// The sender page's port: 47824, or ORVANE_TEST_PAGE_PORT (tests run beside a running host).
std::uint16_t pagePort();

// Created on first use, from any thread, exactly once; never released.
const std::shared_ptr<Receiver>& sharedReceiver();

} // namespace orvane::app
