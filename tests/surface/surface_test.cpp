// Shared-memory surfaces: another process sees the pixels through the fd, and the pool never
// hands out a surface that anyone (here or in another process) may still read.

#include "platform/surface/surface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace orvane::surface {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_SHADOWED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SHADOWED_MEMORY 1
#endif

long minorFaultsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Page faults taken while every byte of `surface` is written, as the decoder writes a picture.
long faultsWriting(Surface& surface) {
    const long before = minorFaultsOfThisThread();
    std::memset(surface.writablePixels(), 0x80, surface.byteSize());
    return minorFaultsOfThisThread() - before;
}

// A surface is 900 pages; a picture written into a surface whose pages still had to be found
// took that many faults in the middle of a stream. A few stray ones (the stack) are allowed.
constexpr long kStrayFaults = 16;

TEST(Surface, IsASealedMemfdOf1280x720I420MadeBlack) {
    auto surface = Surface::create();
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->width(), 1280);
    EXPECT_EQ(surface->height(), 720);
    EXPECT_EQ(surface->bytesPerRow(), 1280);
    EXPECT_EQ(surface->byteSize(), 1280U * 720U * 3 / 2);
    EXPECT_EQ(surface->pixelFormat(), 0x49343230U); // 'I420'
    EXPECT_EQ(surface->plane(1), surface->pixels() + 1280 * 720);
    EXPECT_EQ(surface->plane(2), surface->pixels() + 1280 * 720 + 640 * 360);
    const int seals = ::fcntl(surface->fd(), F_GET_SEALS);
    EXPECT_NE(seals & F_SEAL_SHRINK, 0);
    EXPECT_NE(seals & F_SEAL_GROW, 0);
    EXPECT_EQ(::ftruncate(surface->fd(), 16), -1) << "nobody can shrink it under a reader";
    // Black in limited range, not the dark green of zeros.
    EXPECT_EQ(surface->pixels()[0], 16);
    EXPECT_EQ(surface->plane(1)[0], 128);
    EXPECT_EQ(surface->pixels()[surface->byteSize() - 1], 128);
    EXPECT_NE(Surface::create()->id(), surface->id());
}

TEST(Surface, ItsPagesAreInPlaceBeforeTheFirstPictureIsWritten) {
#ifdef ORVANE_SHADOWED_MEMORY
    GTEST_SKIP() << "a sanitizer's shadow memory faults on its own";
#endif
    auto surface = Surface::create();
    ASSERT_TRUE(surface);
    EXPECT_LE(faultsWriting(*surface), kStrayFaults);
}

TEST(Surface, AnotherProcessMapsTheSamePixelsThroughTheFd) {
    auto surface = Surface::create();
    ASSERT_TRUE(surface);
    auto* pixels = surface->writablePixels();
    for (std::size_t i = 0; i < surface->byteSize(); i += 4096) {
        pixels[i] = static_cast<std::uint8_t>(i / 4096);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child only has the fd (as a peer that received it over SCM_RIGHTS would).
        auto seen = Surface::adopt(::dup(surface->fd()));
        bool same = seen && seen->writablePixels() == nullptr;
        for (std::size_t i = 0; same && i < seen->byteSize(); i += 4096) {
            same = seen->pixels()[i] == static_cast<std::uint8_t>(i / 4096);
        }
        ::_exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Surface, AdoptRefusesMemoryThatCouldShrinkOrIsTooSmall) {
    const int unsealed = ::memfd_create("plain", MFD_CLOEXEC);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(::ftruncate(unsealed, static_cast<off_t>(kByteSize)), 0);
    EXPECT_FALSE(Surface::adopt(unsealed));

    const int small = ::memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(small, 0);
    ASSERT_EQ(::ftruncate(small, 4096), 0);
    ASSERT_EQ(::fcntl(small, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    EXPECT_FALSE(Surface::adopt(small));
    EXPECT_FALSE(Surface::adopt(-1));
}

TEST(SurfacePool, ReusesOnlySurfacesThatNobodyCanStillRead) {
    SurfacePool pool(2);
    auto a = pool.acquire();
    SurfaceRef shown = pool.acquire();
    ASSERT_TRUE(a && shown);
    EXPECT_FALSE(pool.acquire()) << "exhausted: the picture is dropped";
    EXPECT_EQ(pool.created(), 2U);

    const Surface* aAddress = a.get();
    a.reset();
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), aAddress) << "released surfaces are reused, not reallocated";

    // Another process still reads `again` after every local reference is gone.
    again->beginExternalUse();
    again.reset();
    EXPECT_FALSE(pool.acquire());
    aAddress->endExternalUse();
    EXPECT_EQ(pool.acquire().get(), aAddress);
    EXPECT_EQ(pool.created(), 2U);
}

TEST(SurfacePool, PreparedSurfacesAreMadeAheadAndHandedOutWithoutMore) {
    struct Case {
        std::size_t max, prepared, expected;
    };
    for (const Case c : {Case{8, 3, 3}, Case{2, 5, 2}, Case{4, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "pool of " << c.max << ", " << c.prepared << " prepared");
        SurfacePool pool(c.max);
        EXPECT_EQ(pool.prepare(c.prepared), c.expected);
        EXPECT_EQ(pool.prepare(c.prepared), c.expected) << "preparing again makes none";
        EXPECT_EQ(pool.created(), c.expected);
        std::vector<SurfaceRef> held;
        for (std::size_t i = 0; i < c.expected; ++i) {
            held.push_back(pool.acquire());
            ASSERT_TRUE(held.back());
        }
        EXPECT_EQ(pool.created(), c.expected) << "the prepared ones were handed out, none made";
        held.clear();
        EXPECT_EQ(pool.prepare(c.max), c.max) << "topped up to the limit";
    }
}

TEST(SurfacePool, PreparedSurfacesAreWrittenWithoutPageFaults) {
#ifdef ORVANE_SHADOWED_MEMORY
    GTEST_SKIP() << "a sanitizer's shadow memory faults on its own";
#endif
    SurfacePool pool(4);
    ASSERT_EQ(pool.prepare(3), 3U);
    for (int i = 0; i < 3; ++i) {
        auto surface = pool.acquire();
        ASSERT_TRUE(surface);
        EXPECT_LE(faultsWriting(*surface), kStrayFaults) << "surface " << i;
    }
}

TEST(SurfacePool, SurfacesOutliveThePool) {
    SurfaceRef kept;
    {
        SurfacePool pool(1);
        kept = pool.acquire();
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->pixels()[0], 16); // still mapped; freed when released (ASan checks)
    kept.reset();
}

TEST(SurfacePool, ReferencesReleasedOnOtherThreadsComeBack) {
    SurfacePool pool(4);
    std::atomic<int> dropped{0};
    std::vector<std::thread> readers;
    for (int round = 0; round < 200; ++round) {
        SurfaceRef picture = pool.acquire();
        if (!picture) {
            ++dropped;
            std::this_thread::yield();
            continue;
        }
        readers.emplace_back([picture = std::move(picture)]() mutable {
            volatile auto first = picture->pixels()[0];
            (void)first;
            picture.reset();
        });
        if (readers.size() >= 3) {
            for (auto& reader : readers) {
                reader.join();
            }
            readers.clear();
        }
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_LE(pool.created(), 4U);
    EXPECT_EQ(dropped.load(), 0); // at most 3 held at once, 4 surfaces
}

// Memory another process lends as our camera process does: a sealed memfd of one surface.
int lentMemory(std::size_t size = kByteSize) {
    const int fd = ::memfd_create("lent", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    return fd;
}

TEST(LentSurfaces, AreMappedForWritingOnlyWhenShapedExactlyLikeASurface) {
    EXPECT_TRUE(Surface::adoptWritable(lentMemory()));
    EXPECT_FALSE(Surface::adoptWritable(lentMemory(kByteSize + 4096))) << "a different shape is no surface";
    EXPECT_FALSE(Surface::adoptWritable(lentMemory(4096)));
    const int unsealed = ::memfd_create("plain", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(unsealed, static_cast<off_t>(kByteSize)), 0);
    EXPECT_FALSE(Surface::adoptWritable(unsealed));
    EXPECT_FALSE(Surface::adoptWritable(-1));
}

// The lender allocates the memory's pages ahead (as the camera process does, without mapping
// them); the borrower maps them when lent, so its first picture takes no faults either.
TEST(LentSurfaces, AreWrittenWithoutPageFaults) {
#ifdef ORVANE_SHADOWED_MEMORY
    GTEST_SKIP() << "a sanitizer's shadow memory faults on its own";
#endif
    const int fd = lentMemory();
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(kByteSize)), 0);
    auto surface = Surface::adoptWritable(fd);
    ASSERT_TRUE(surface);
    EXPECT_LE(faultsWriting(*surface), kStrayFaults);
}

// A lent surface is handed out like a pool's: once at a time, not while the lender reads the
// picture in it, and never again once withdrawn or lent anew under its key, also when someone
// held it meanwhile.
TEST(LentSurfaces, AreHandedOutOnlyWhileNobodyReadsThemAndUntilWithdrawn) {
    LentSurfaces lent;
    EXPECT_FALSE(lent.acquire());
    lent.lend(1, Surface::adoptWritable(lentMemory()));
    lent.lend(2, Surface::adoptWritable(lentMemory()));
    EXPECT_EQ(lent.size(), 2U);

    auto a = lent.acquire();
    auto b = lent.acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(lent.acquire()) << "both are held";
    const Surface* aAddress = a.get();
    a->beginExternalUse(); // the lender reads the picture written into it
    a.reset();
    EXPECT_FALSE(lent.acquire()) << "not while the lender reads it";
    aAddress->endExternalUse();
    a = lent.acquire();
    EXPECT_EQ(a.get(), aAddress);

    lent.withdraw(1);
    lent.lend(2, Surface::adoptWritable(lentMemory())); // lent anew while the old one is held
    EXPECT_EQ(lent.size(), 1U);
    const Surface* oldB = b.get();
    a.reset();
    b.reset();
    auto c = lent.acquire();
    ASSERT_TRUE(c);
    EXPECT_NE(c.get(), oldB) << "the old loan under key 2 came back";
    EXPECT_FALSE(lent.acquire()) << "the withdrawn one came back";
}

} // namespace
} // namespace orvane::surface
