#include "platform/system/host_name.h"

#include <systemd/sd-bus.h>
#include <sys/utsname.h>

#include <cstdint>
#include <memory>

namespace orvane::system {

namespace {

constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageReleaser {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

} // namespace

std::string firstLabel(std::string_view name) {
    return std::string(name.substr(0, name.find('.')));
}

std::optional<std::string> avahiHostName() {
    sd_bus* rawBus = nullptr;
    if (sd_bus_open_system(&rawBus) < 0) {
        return std::nullopt;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.Avahi", "/",
                                       "org.freedesktop.Avahi.Server", "GetHostName") < 0) {
        return std::nullopt;
    }
    std::unique_ptr<sd_bus_message, MessageReleaser> call(rawCall);
    sd_bus_error error{}; // all empty, as SD_BUS_ERROR_NULL
    sd_bus_message* rawReply = nullptr;
    const int status = sd_bus_call(bus.get(), call.get(), kCallTimeoutMicroseconds, &error, &rawReply);
    sd_bus_error_free(&error);
    if (status < 0) {
        return std::nullopt;
    }
    std::unique_ptr<sd_bus_message, MessageReleaser> reply(rawReply);
    const char* name = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &name) < 0 || name == nullptr || name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(name);
}

std::optional<std::string> kernelHostName() {
    utsname info{};
    if (::uname(&info) != 0) {
        return std::nullopt;
    }
    auto label = firstLabel(info.nodename);
    if (label.empty()) {
        return std::nullopt;
    }
    return label;
}

std::optional<std::string> localHostName() {
    if (auto name = avahiHostName()) {
        return name;
    }
    return kernelHostName();
}

} // namespace orvane::system
