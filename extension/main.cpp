// orvane-camera: the camera extension process. Publishes the virtual camera and runs until it is
// told to stop; it takes no arguments and prints nothing.

#include "extension/provider_source.h"

#include <csignal>
#include <cstdlib>

int main() {
    // Stop signals are taken synchronously below, so the socket is removed on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    orvane::extension::ProviderSource providerSource;
    if (providerSource.provider->startService(orvane::extension::kProviderName)) {
        // Another instance serves the camera already, or the runtime directory is unsafe.
        return EXIT_FAILURE;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    return EXIT_SUCCESS;
}
