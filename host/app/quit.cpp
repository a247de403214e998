#include "host/app/quit.h"

#include <QCoreApplication>

namespace orvane::app {

void quitApplication() {
    // This is where the host stops in order. The receiver has no ordered stop of its own yet:
    // its queue thread, listener and camera feed end with the process in main(), as they always
    // have, so quitting does exactly what leaving the event loop did before.
    QCoreApplication::quit();
}

} // namespace orvane::app
