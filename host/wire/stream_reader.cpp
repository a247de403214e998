#include "host/wire/stream_reader.h"

namespace orvane {

namespace {

constexpr std::size_t kHeaderLength = 4;

void bodyReceived(const std::shared_ptr<net::Connection>& connection, MessageHandler handler, std::uint32_t length,
                  std::optional<std::vector<std::uint8_t>> data, const std::optional<std::string>& error) {
    if (error || !data || data->size() != length) {
        connection->cancel();
        return;
    }
    if (auto kind = Wire::kindFromByte((*data)[0])) {
        std::vector<std::uint8_t> payload(data->begin() + 1, data->end());
        data.reset(); // the body can be 8 MB: do not hold it twice while the handler runs
        handler(*kind, std::move(payload));
    }
    readNextMessage(connection, std::move(handler));
}

void headerReceived(const std::shared_ptr<net::Connection>& connection, MessageHandler handler,
                    const std::optional<std::vector<std::uint8_t>>& data, const std::optional<std::string>& error) {
    if (error || !data || data->size() != kHeaderLength) {
        connection->cancel();
        return;
    }
    const std::uint32_t length = readUInt32BE(*data, 0);
    // Unsigned wrap turns 0 into the largest value, so one comparison rejects both ends.
    if (length - 1u >= Wire::maxMessageLength) {
        connection->cancel();
        return;
    }
    connection->receive(
        length, length,
        [connection, handler = std::move(handler), length](std::optional<std::vector<std::uint8_t>> body, bool,
                                                           std::optional<std::string> bodyError) mutable {
        bodyReceived(connection, std::move(handler), length, std::move(body), bodyError);
        });
}

} // namespace

void readNextMessage(const std::shared_ptr<net::Connection>& connection, MessageHandler handler) {
    connection->receive(kHeaderLength, kHeaderLength,
                        [connection, handler = std::move(handler)](std::optional<std::vector<std::uint8_t>> data, bool,
                                                                   std::optional<std::string> error) mutable {
        headerReceived(connection, std::move(handler), data, error);
    });
}

} // namespace orvane
