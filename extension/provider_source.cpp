/*
 * Publishes one device through a camdev provider and takes it down in order. The constructor
 * creates the device and adds it to the provider, reporting a failure through the device's fatal
 * error handler. The destructor stops the service first, then waits for the device's queue and
 * finally for its announcements.
 */
#include "extension/provider_source.h"

#include <future>

namespace orvane::extension {

namespace {

// Waits until everything posted to `executor` so far has run.
void settle(dispatch::Executor& executor, const std::function<void()>& last = {}) {
    // Waiting on the executor from its own task would block the task that has to finish first, so
    // `last` runs directly.
    if (executor.isCurrent()) {
        if (last) {
            last();
        }
        return;
    }
    std::promise<void> done;
    executor.post([&] {
        if (last) {
            last();
        }
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace

ProviderSource::ProviderSource(Environment environment) {
    auto fatalError = environment.fatalError;
    provider = std::make_unique<camdev::Provider>(*this);
    deviceSource = DeviceSource::create(std::move(environment));
    if (const auto added = provider->addDevice(deviceSource->device); !added) {
        deviceSource->fatalError_("addDevice: " + added.failure().description);
    }
}

ProviderSource::~ProviderSource() {
    provider->stopService();
    // The timer, retries and sink client are dropped on the device's queue, in turn with its other
    // tasks. Announcements are drained second, so those posted from that queue until now are
    // waited for too.
    settle(*deviceSource->q, [device = deviceSource.get()] {
        device->timer.reset();
        device->retries_.clear();
        device->sinkClient.reset();
    });
    settle(*deviceSource->announcements);
}

bool ProviderSource::connectClient(const camdev::Client&, camdev::Error*) {
    return true;
}

void ProviderSource::disconnectClient(const camdev::Client&) {}

camdev::PropertySet ProviderSource::availableProperties() const {
    return {camdev::property::providerManufacturer};
}

camdev::ProviderProperties ProviderSource::providerProperties(const camdev::PropertySet& properties, camdev::Error*) {
    camdev::ProviderProperties result;
    if (properties.count(camdev::property::providerManufacturer)) {
        result.manufacturer = kManufacturer;
    }
    return result;
}

bool ProviderSource::setProviderProperties(const camdev::ProviderProperties&, camdev::Error*) {
    return true;
}

} // namespace orvane::extension
