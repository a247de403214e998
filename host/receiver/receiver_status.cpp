#include "host/receiver/receiver.h"
#include "host/status/status_texts.h"

namespace orvane {

void Receiver::refreshStatus(std::optional<std::int64_t> frames) {
    assertMain();
    // Sidecar is measured here only, before the texts that mention it are built.
    model_.sidecarConnected.set(services_.sidecarDisplayPresent());
    const status::StatusInput state = model_.statusInput();
    model_.cameraDetail.set(status::cameraDetail(state));
    model_.headline.set(status::headline(state));
    model_.summary.set(status::summary(state, frames));
}

} // namespace orvane
