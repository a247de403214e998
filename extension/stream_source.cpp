/*
 * Serves both the source and the sink stream of a device, with isSink choosing the behaviour. Most
 * properties are answered from constants; the running state and the output problems are read from
 * the owning device. Starting and stopping pass work to the device through onQueue, and their
 * return value says nothing about how that work ends. A sink needs authorizedToStartStream()
 * before startStream(), since that is where its client comes from.
 */
#include "extension/stream_source.h"

#include "extension/device_source.h"

namespace orvane::extension {

StreamSource::StreamSource(const camdev::StreamFormat& format, DeviceSource& owner, bool isSink)
    : format(format),
      owner(owner),
      isSink(isSink) {}

std::vector<camdev::StreamFormat> StreamSource::formats() const {
    return {format};
}

camdev::PropertySet StreamSource::availableProperties() const {
    if (isSink) {
        return {camdev::property::streamActiveFormatIndex, camdev::property::streamFrameDuration,
                camdev::property::streamSinkBufferQueueSize, camdev::property::streamSinkBuffersRequiredForStartup};
    }
    return {camdev::property::streamActiveFormatIndex, camdev::property::streamFrameDuration, kRunningProperty,
            kOutputProblemsProperty};
}

camdev::StreamProperties StreamSource::streamProperties(const camdev::PropertySet& properties, camdev::Error*) {
    // Whichever stream is asked answers every property it knows; only the running state needs q.
    camdev::StreamProperties result;
    if (properties.count(camdev::property::streamActiveFormatIndex)) {
        // The only index there is, as formats() returns a single entry.
        result.activeFormatIndex = 0;
    }
    if (properties.count(camdev::property::streamFrameDuration)) {
        result.frameDuration = kFrameDuration;
    }
    if (properties.count(camdev::property::streamSinkBufferQueueSize)) {
        result.sinkBufferQueueSize = kSinkQueueSize;
    }
    if (properties.count(camdev::property::streamSinkBuffersRequiredForStartup)) {
        result.sinkBuffersRequiredForStartup = kSinkBuffersRequiredForStartup;
    }
    if (properties.count(kRunningProperty)) {
        result.custom[kRunningProperty] = camdev::PropertyState{std::string(owner.readRunning() ? "1" : "0")};
    }
    if (properties.count(kOutputProblemsProperty)) {
        result.custom[kOutputProblemsProperty] = camdev::PropertyState{owner.readOutputProblems()};
    }
    return result;
}

bool StreamSource::setStreamProperties(const camdev::StreamProperties&, camdev::Error*) {
    // The one format and its frame duration cannot be changed.
    return true;
}

bool StreamSource::authorizedToStartStream(const camdev::Client& newClient) {
    // Kept because startStream() is not told who is starting; a newer authorization replaces the
    // client stored before.
    client = newClient;
    return true;
}

bool StreamSource::startStream(camdev::Error*) {
    if (isSink) {
        if (client) {
            // The task carries its own copy of the client, so a later authorization cannot change
            // whom this start is for. Without a client nothing is queued, yet the call still
            // returns true.
            owner.onQueue([c = *client](DeviceSource& device) { device.startSink(c); });
        }
    } else {
        owner.onQueue([](DeviceSource& device) { device.startSource(); });
    }
    return true;
}

bool StreamSource::stopStream(camdev::Error*) {
    if (isSink) {
        // The stored client stays, so a start without a new authorization uses it again.
        owner.onQueue([](DeviceSource& device) { device.stopSink(); });
    } else {
        owner.onQueue([](DeviceSource& device) { device.stopSource(); });
    }
    return true;
}

} // namespace orvane::extension
