#pragma once

// The extension's provider: it owns the one virtual camera and answers for the provider itself.

#include <atomic>
#include <memory>

#include "camera_extension/camera_device_source.h"
#include "platform/camera/camera_bus_server.h"

namespace vantorelle::camera {

// The provider's answers to a property query: only what was requested.
PropertyAnswers providerPropertyAnswers(const PropertySet& requested);

class CameraProviderSource : public ProviderSource {
public:
    // Makes the provider and its device "Vantorelle Camera". Throws CameraFatalError ("failed to add device: ...",
    // or the device's own "failed to add streams: ...").
    static std::shared_ptr<CameraProviderSource> create(CameraDeviceOptions options = {});

    std::shared_ptr<ExtensionProvider> provider() const { return provider_; }
    std::shared_ptr<CameraDeviceSource> deviceSource() const { return deviceSource_; }

    // Any number of clients may come and go; only how many are connected is kept.
    bool connectClient(ExtensionClient&) override {
        ++connected_;
        return true;
    }
    void disconnectClient(ExtensionClient&) override { --connected_; }
    // The bus connections open now (the application's, a call app's, a tool's).
    int connectedClients() const { return connected_; }
    PropertySet availableProperties() override;
    PropertyAnswers providerProperties(const PropertySet& requested) override;
    bool setProviderProperties(const PropertyAnswers&) override { return true; }

private:
    CameraProviderSource() = default;
    std::shared_ptr<ExtensionProvider> provider_;
    std::shared_ptr<CameraDeviceSource> deviceSource_;
    std::atomic<int> connected_{0};
};

}  // namespace vantorelle::camera
