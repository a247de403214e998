#include "platform/net/network_thread.h"

#include <boost/asio/executor_work_guard.hpp>

#include <openssl/ssl.h>

#include <pthread.h>

#include <cstdlib>
#include <thread>

namespace orvane::net {

namespace {

class Runner {
public:
    static Runner& instance() {
        static Runner* const instance = new Runner();
        return *instance;
    }

    boost::asio::io_context context;

private:
    Runner() : guard_(boost::asio::make_work_guard(context)) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "pellix.net");
            context.run();
        });
        // At exit the thread stops before the runtime's own objects go: a deadline that fired
        // while they were being destroyed would compare its error code against an error
        // category that is no longer there.
        std::atexit([] { instance().stopAtExit(); });
    }

    void stopAtExit() {
        context.stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach(); // exit called from one of our own handlers
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

} // namespace

boost::asio::io_context& NetworkThread::context() {
    return Runner::instance().context;
}

bool NetworkThread::isCurrent() {
    return context().get_executor().running_in_this_thread();
}

OpenSslWithoutExitCleanup::OpenSslWithoutExitCleanup() {
    static const int initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    (void)initialised;
}

} // namespace orvane::net
