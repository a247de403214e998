#pragma once
// The provider of the camera extension: accepts every client and publishes the one device.

#include "extension/device_source.h"
#include "platform/camdev/provider.h"

#include <memory>

namespace orvane::extension {

inline constexpr const char* kProviderName = "com.mostrel.pellix.camera";
inline constexpr const char* kManufacturer = "Orvane";

class ProviderSource final : public camdev::ProviderSource {
public:
    explicit ProviderSource(Environment environment = {});
    // Stops the service first, so that no call from a client reaches a source being destroyed.
    ~ProviderSource() override;
    ProviderSource(const ProviderSource&) = delete;
    ProviderSource& operator=(const ProviderSource&) = delete;

    bool connectClient(const camdev::Client& client, camdev::Error* error) override;
    void disconnectClient(const camdev::Client& client) override;
    [[nodiscard]] camdev::PropertySet availableProperties() const override;
    camdev::ProviderProperties providerProperties(const camdev::PropertySet& properties, camdev::Error* error) override;
    bool setProviderProperties(const camdev::ProviderProperties& properties, camdev::Error* error) override;

    std::unique_ptr<camdev::Provider> provider;
    std::shared_ptr<DeviceSource> deviceSource;
};

} // namespace orvane::extension
