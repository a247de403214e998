#include "platform/system/idle_inhibitor.h"

#include "platform/io/unique_fd.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <utility>

namespace orvane::system {

namespace {

// logind keeps the lock for as long as some process holds this descriptor open.
class InhibitorLock final : public Activity {
public:
    explicit InhibitorLock(io::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    io::UniqueFd fd_;
};

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// A missing logind must not hold up the start step for sd-bus's default 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

} // namespace

std::unique_ptr<Activity> beginIdleInhibitor(const std::string& who, const std::string& why) {
    sd_bus* rawBus = nullptr;
    if (sd_bus_open_system(&rawBus) < 0) {
        return nullptr;
    }
    std::unique_ptr<sd_bus, BusDeleter> bus(rawBus);

    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit") < 0) {
        return nullptr;
    }
    std::unique_ptr<sd_bus_message, MessageDeleter> call(rawCall);
    if (sd_bus_message_append(call.get(), "ssss", "idle", who.c_str(), why.c_str(), "block") < 0) {
        return nullptr;
    }
    // Zero-initialised is the empty error (SD_BUS_ERROR_NULL is a C compound literal).
    sd_bus_error error{};
    sd_bus_message* rawReply = nullptr;
    const int result = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error, &rawReply);
    sd_bus_error_free(&error);
    if (result < 0) {
        return nullptr;
    }
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
    int fd = -1;
    if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0) {
        return nullptr;
    }
    // The reply owns the received descriptor; keep our own copy.
    io::UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!kept) {
        return nullptr;
    }
    return std::make_unique<InhibitorLock>(std::move(kept));
}

} // namespace orvane::system
