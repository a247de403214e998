// The one write loop: whole frames through partial writes, cancel, a reader that goes away.

#include "platform/io/write_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace orvane {
namespace {

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) == 0) {
            ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
            ::fcntl(fds_[1], F_SETPIPE_SZ, 4096); // small, so nearly every write is partial
        }
    }
    ~Pipe() {
        closeRead();
        if (fds_[1] >= 0)
            ::close(fds_[1]);
    }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() {
        if (fds_[0] >= 0)
            ::close(fds_[0]);
        fds_[0] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(WriteAll, ContinuesAfterPartialWritesUntilTheWholeFrameIsOut) {
    Pipe pipe;
    std::vector<std::uint8_t> frame(1280 * 2 * 64); // 64 rows of YUYV, many pipe-fulls
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::uint8_t chunk[1000];
        ssize_t n;
        while ((n = ::read(pipe.readEnd(), chunk, sizeof chunk)) > 0)
            received.insert(received.end(), chunk, chunk + n);
    });
    const std::atomic<bool> cancel{false};
    const int result = io::writeAll(pipe.writeEnd(), frame, &cancel, 20);
    ::close(pipe.writeEnd()); // lets the reader finish
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received, frame);
}

TEST(WriteAll, StopsOnCancelOrAVanishedReader) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::uint8_t> frame(64 * 1024, 0x42);
    {
        Pipe pipe; // nobody reads: the writer waits until cancelled
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cancel = true;
        });
        EXPECT_EQ(io::writeAll(pipe.writeEnd(), frame, &cancel, 10), ECANCELED);
        canceller.join();
    }
    {
        Pipe pipe;
        pipe.closeRead();
        const std::atomic<bool> cancel{false};
        EXPECT_EQ(io::writeAll(pipe.writeEnd(), frame, &cancel, 10), EPIPE);
    }
}

TEST(WriteAll, TextGoesOutWholeAndAClosedDescriptorGivesItsError) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(io::writeAll(fds[1], std::string_view("line\n")), 0);
    char buffer[8] = {};
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "line\n");
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(io::writeAll(fds[1], std::string_view("x")), EBADF);
}

} // namespace
} // namespace orvane
