#include "platform/camdev/outbox_flush.h"
#include "platform/camdev/picture.h"
#include "platform/camdev/protocol.h"
#include "platform/camdev/types.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane::camdev {
namespace {

io::UniqueFd memfd(std::size_t size, unsigned seals) {
    io::UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (seals) {
        ::fcntl(fd.get(), F_ADD_SEALS, seals);
    }
    return fd;
}

TEST(Picture, AdoptTakesOnlySealedMemfdsLongEnoughForAPlausibleGeometry) {
    const PictureGeometry hd{1280, 720, 5120, kPixelFormatBGRA};
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[1]);
    const struct {
        const char* name;
        std::function<io::UniqueFd()> fd;
        PictureGeometry geometry;
        bool taken;
    } cases[] = {
        {"sealed and long enough", [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); }, hd, true},
        {"padded rows",
         [&] { return memfd(5200 * 720, F_SEAL_SHRINK | F_SEAL_GROW); },
         {1280, 720, 5200, kPixelFormatBGRA},
         true},
        {"no shrink seal", [&] { return memfd(hd.byteSize(), F_SEAL_GROW); }, hd, false},
        {"one byte short", [&] { return memfd(hd.byteSize() - 1, F_SEAL_SHRINK); }, hd, false},
        {"a pipe", [&] { return io::UniqueFd(pipeFds[0]); }, hd, false},
        {"no descriptor", [] { return io::UniqueFd(); }, hd, false},
        {"rows narrower than their pixels",
         [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); },
         {1280, 720, 5116, kPixelFormatBGRA},
         false},
        {"zero width", [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); }, {0, 720, 5120, kPixelFormatBGRA}, false},
        {"huge height",
         [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); },
         {1280, 100000, 5120, kPixelFormatBGRA},
         false},
        {"other pixel format",
         [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); },
         {1280, 720, 5120, fourCC("420v")},
         false},
        // The camera's own I420: the luma plane, then two chroma planes of a quarter each.
        {"I420 long enough",
         [&] { return memfd(1280 * 720 * 3 / 2, F_SEAL_SHRINK); },
         {1280, 720, 1280, kPixelFormatI420},
         true},
        {"I420 without its chroma",
         [&] { return memfd(1280 * 720, F_SEAL_SHRINK); },
         {1280, 720, 1280, kPixelFormatI420},
         false},
        {"I420 of an odd width",
         [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); },
         {1279, 720, 1280, kPixelFormatI420},
         false},
        {"I420 rows narrower than their pixels",
         [&] { return memfd(hd.byteSize(), F_SEAL_SHRINK); },
         {1280, 720, 1278, kPixelFormatI420},
         false},
    };
    for (const auto& c : cases) {
        std::string why;
        auto picture = Picture::adopt(c.fd(), c.geometry, &why);
        EXPECT_EQ(picture != nullptr, c.taken) << c.name << ": " << why;
        if (picture) {
            EXPECT_EQ(picture->mutableData(), nullptr) << "adopted pictures are read-only";
        }
    }
}

TEST(Picture, CreatedPicturesAreSealedAgainstResizing) {
    auto picture = Picture::create({16, 2, 64, kPixelFormatBGRA});
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->dataSize(), 128u);
    const int seals = ::fcntl(picture->fd(), F_GET_SEALS);
    EXPECT_TRUE(seals & F_SEAL_SHRINK);
    EXPECT_TRUE(seals & F_SEAL_GROW);
    EXPECT_NE(::ftruncate(picture->fd(), 0), 0);
}

TEST(Types, CustomPropertyNamesRoundTrip) {
    const PropertyAddress running{fourCC("pxlm"), fourCC("glob"), 0};
    EXPECT_EQ(customPropertyName(running), "4cc_pxlm_glob_0000");
    EXPECT_EQ(parseCustomPropertyName("4cc_pxlm_glob_0000"), running);
    EXPECT_EQ(customPropertyName({fourCC("abcd"), fourCC("outp"), 12}), "4cc_abcd_outp_0012");
    for (const char* bad :
         {"", "4cc_pxlm_glob_000", "4cc_pxlm_glob_00x0", "xcc_pxlm_glob_0000", "4cc_pxlm-glob_0000"}) {
        EXPECT_FALSE(parseCustomPropertyName(bad)) << bad;
    }
}

TEST(Types, ReadySampleBuffersMustMatchTheirPicture) {
    std::shared_ptr<const PixelBuffer> picture = Picture::create({1280, 720, 5120, kPixelFormatBGRA});
    const auto format = formatDescriptionForImageBuffer(*picture);
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (VideoFormatDescription{kPixelFormatBGRA, 1280, 720}));
    std::optional<SampleBuffer> sample;
    EXPECT_EQ(makeReadySampleBuffer(picture, *format, {}, sample), kStatusOK);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer, picture) << "wrapped, not copied";
    EXPECT_NE(makeReadySampleBuffer(picture, {kPixelFormatBGRA, 640, 480}, {}, sample), kStatusOK);
    EXPECT_FALSE(sample);
    EXPECT_NE(makeReadySampleBuffer(nullptr, *format, {}, sample), kStatusOK);
}

TEST(Protocol, ReaderRefusesEveryTruncationOfAValidMessage) {
    protocol::Value list;
    list.kind = protocol::ValueKind::objectList;
    list.numbers = {3, 4};
    const auto packet = protocol::Writer(protocol::Type::reply, 9).u32(0).value(list).text("Orvane").bytes();
    {
        protocol::Reader reader(packet.data() + 8, packet.size() - 8);
        EXPECT_EQ(reader.u32(), 0u);
        EXPECT_EQ(reader.value().numbers, list.numbers);
        EXPECT_EQ(reader.text(), "Orvane");
        EXPECT_TRUE(reader.complete());
    }
    for (std::size_t size = 8; size < packet.size(); ++size) {
        protocol::Reader reader(packet.data() + 8, size - 8);
        reader.u32();
        reader.value();
        reader.text();
        EXPECT_TRUE(reader.failed()) << size;
    }
    // A list length beyond the limit is refused before anything is reserved.
    const auto huge = protocol::Writer(protocol::Type::reply, 1).u32(2).u32(0xFFFFFFFF).bytes();
    protocol::Reader reader(huge.data() + 8, huge.size() - 8);
    reader.value();
    EXPECT_TRUE(reader.failed());
}

TEST(Protocol, PrepareDirectoryMakesAPrivateFolderAndNarrowsOurOwn) {
    const test::TempDir root("orvane-camdev-dir-");
    const std::string dir = root / "camdev";
    ASSERT_TRUE(protocol::prepareDirectory(dir));
    struct stat info {};
    ::stat(dir.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(protocol::prepareDirectory(dir));
    ::stat(dir.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A symlink in its place is refused.
    const std::string link = root / "link";
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    EXPECT_FALSE(protocol::prepareDirectory(link));
}

// Notices to a peer that reads slowly: its socket takes about ten packets ahead, and whatever
// goes beyond must still arrive, whole and in order, once the peer reads again.
TEST(Protocol, OutboxKeepsEveryNoticeInOrderWhileThePeerIsBehind) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    io::UniqueFd ours(ends[0]);
    io::UniqueFd peer(ends[1]);
    const auto notice = [](std::uint64_t n) { return protocol::Writer(protocol::Type::released, 0).u64(n).bytes(); };

    protocol::Outbox outbox;
    int flushRequests = 0;
    // However large the socket's buffer, go on until a good number wait behind it.
    std::uint64_t notices = 0;
    for (; outbox.waiting() < 100 && notices < 100'000; ++notices) {
        bool flushNeeded = false;
        ASSERT_EQ(outbox.send(ours.get(), notice(notices), -1, flushNeeded), protocol::SendResult::sent) << notices;
        flushRequests += flushNeeded ? 1 : 0;
    }
    EXPECT_EQ(flushRequests, 1) << "one wait for the socket covers everything that queued behind it";
    ASSERT_EQ(outbox.waiting(), 100u) << "the peer's queue never filled: the test shows nothing";
    // A picture while notices wait is skipped rather than sent ahead of them.
    const auto picture = memfd(4096, 0);
    bool flushNeeded = false;
    EXPECT_EQ(outbox.send(ours.get(), notice(999), picture.get(), flushNeeded), protocol::SendResult::wouldBlock);

    std::uint64_t expected = 0;
    while (expected < notices) {
        protocol::Message message;
        const auto got = protocol::receive(peer.get(), message);
        if (got == protocol::ReceiveResult::wouldBlock) {
            ASSERT_NE(outbox.flush(ours.get()), protocol::SendResult::failed);
            continue;
        }
        ASSERT_EQ(got, protocol::ReceiveResult::message);
        auto body = message.body();
        ASSERT_EQ(body.u64(), expected) << "lost or out of order";
        ++expected;
    }
    EXPECT_EQ(outbox.flush(ours.get()), protocol::SendResult::sent);
    EXPECT_EQ(outbox.waiting(), 0u);
}

// A peer that never reads is cut off at the limit, not allowed to grow our memory: it sees its
// connection end, as if we had gone.
TEST(Protocol, OutboxShutsAPeerThatNeverReadsOutAtItsLimit) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    io::UniqueFd ours(ends[0]);
    io::UniqueFd peer(ends[1]);
    protocol::Outbox outbox;
    const auto notice = protocol::Writer(protocol::Type::released, 0).u64(1).bytes();
    protocol::SendResult result = protocol::SendResult::sent;
    std::size_t sent = 0;
    for (; sent < protocol::Outbox::kLimit * 2 && result == protocol::SendResult::sent; ++sent) {
        bool flushNeeded = false;
        result = outbox.send(ours.get(), notice, -1, flushNeeded);
    }
    EXPECT_EQ(result, protocol::SendResult::failed);
    EXPECT_LE(outbox.waiting(), protocol::Outbox::kLimit);
    protocol::Message message;
    protocol::ReceiveResult got;
    while ((got = protocol::receive(peer.get(), message)) == protocol::ReceiveResult::message) {
    }
    EXPECT_EQ(got, protocol::ReceiveResult::closed);
}

// The outbox drained by the connection's own thread once the socket takes more: what queued
// behind a full socket arrives whole and in order while the peer reads at its own pace.
struct OutboxConnection : std::enable_shared_from_this<OutboxConnection> {
    std::unique_ptr<asio::posix::stream_descriptor> watch;
    protocol::Outbox outbox;
    std::mutex mutex;
    int fd = -1;
    std::mutex& outboxMutex() { return mutex; }
    [[nodiscard]] int liveFd() const { return fd; }
};

TEST(Protocol, OutboxIsDrainedOnTheWatchThreadAsThePeerReads) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    io::UniqueFd peer(ends[1]);
    asio::io_context io;
    auto connection = std::make_shared<OutboxConnection>();
    connection->fd = ends[0];
    connection->watch = std::make_unique<asio::posix::stream_descriptor>(io, ends[0]);

    std::uint64_t sent = 0;
    {
        std::lock_guard lock(connection->mutex);
        for (; connection->outbox.waiting() < 500; ++sent) {
            ASSERT_EQ(
                sendThroughOutbox(*connection, protocol::Writer(protocol::Type::released, 0).u64(sent).bytes(), -1),
                protocol::SendResult::sent);
        }
    }
    auto guard = asio::make_work_guard(io);
    std::thread owner([&] { io.run(); });
    std::uint64_t expected = 0;
    while (expected < sent) {
        pollfd readable{peer.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << "nothing more came after " << expected;
        protocol::Message message;
        while (protocol::receive(peer.get(), message) == protocol::ReceiveResult::message) {
            auto body = message.body();
            ASSERT_EQ(body.u64(), expected) << "lost or out of order";
            ++expected;
        }
    }
    guard.reset();
    io.stop();
    owner.join();
    std::lock_guard lock(connection->mutex);
    EXPECT_EQ(connection->outbox.waiting(), 0u);
}

} // namespace
} // namespace orvane::camdev
