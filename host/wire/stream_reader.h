#pragma once
// Cuts one connection's byte stream into messages. It keeps no buffer: it asks the connection
// for exactly the 4 header bytes, then exactly the announced body, one read outstanding at a
// time. Any framing violation cancels the connection; undefined kinds are skipped.

#include "host/wire/wire.h"
#include "platform/net/connection.h"

#include <functional>
#include <memory>
#include <vector>

namespace orvane {

using MessageHandler = std::function<void(Wire::Kind kind, std::vector<std::uint8_t> payload)>;

void readNextMessage(const std::shared_ptr<net::Connection>& connection, MessageHandler handler);

} // namespace orvane
