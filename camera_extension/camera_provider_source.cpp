/*
 * Builds the provider together with its one virtual camera, and answers property queries about the
 * provider with the manufacturer alone.
 */
#include "camera_extension/camera_provider_source.h"

namespace vantorelle::camera {

PropertyAnswers providerPropertyAnswers(const PropertySet& requested) {
    PropertyAnswers answers;
    if (requested.count(kPropertyProviderManufacturer))
        answers[std::string(kPropertyProviderManufacturer)] = std::string(kManufacturer);
    return answers;
}

std::shared_ptr<CameraProviderSource> CameraProviderSource::create(CameraDeviceOptions options) {
    std::shared_ptr<CameraProviderSource> source(new CameraProviderSource);
    source->provider_ = ExtensionProvider::make(source);
    source->deviceSource_ = CameraDeviceSource::create(std::string(kDeviceName), std::move(options));
    // Only the adding is wrapped. The device is created before the try, so a CameraFatalError of
    // its own ("failed to add streams: ...") reaches the caller with its message unchanged.
    try {
        source->provider_->addDevice(source->deviceSource_->device());
    } catch (const std::exception& error) {
        throw CameraFatalError(std::string("failed to add device: ") + error.what());
    }
    return source;
}

PropertySet CameraProviderSource::availableProperties() {
    return {std::string(kPropertyProviderManufacturer)};
}

PropertyAnswers CameraProviderSource::providerProperties(const PropertySet& requested) {
    return providerPropertyAnswers(requested);
}

}  // namespace vantorelle::camera
