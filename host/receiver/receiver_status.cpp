#include "host/receiver/receiver.h"
#include "host/status/receiver_input.h"
#include "host/status/status_texts.h"

namespace orvane {

void Receiver::refreshStatus(std::optional<std::int64_t> frames) {
    assertMain();
    // Sidecar is measured here only, before the texts that mention it are built.
    sidecarConnected.set(services_.sidecarDisplayPresent());
    const status::StatusInput state = status::statusInput(*this);
    cameraDetail.set(status::cameraDetail(state));
    headline.set(status::headline(state));
    summary.set(status::summary(state, frames));
}

} // namespace orvane
