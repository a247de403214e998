#include "host/app/quit.h"

#include "host/app/shared_receiver.h"
#include "host/receiver/receiver.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orvane::app {

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t signalled = 0;

void onStopSignal(int signal) {
    if (signalled) {
        ::_exit(128 + signal);
    }
    signalled = 1;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

void quitApplication() {
    static bool stopping = false;
    if (stopping) {
        return;
    }
    stopping = true;
    sharedReceiver()->stop([] { QCoreApplication::quit(); });
    // A stop that cannot finish (a queue stuck in a call) must not keep the process forever.
    QTimer::singleShot(5000, [] { QCoreApplication::quit(); });
}

void quitOnStopSignals() {
    // A handler may only write to a pipe; the main thread reads it and quits from there.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        quitApplication();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace orvane::app
