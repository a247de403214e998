#include "host/status/sidecar.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::status {
namespace {

constexpr std::uint32_t kOther = 0x10AC; // some monitor maker

std::vector<std::uint32_t> displaysWithSidecarAt(std::size_t count, std::size_t position) {
    std::vector<std::uint32_t> vendors(count, kOther);
    if (position < count) {
        vendors[position] = kSidecarVendorNumber;
    }
    return vendors;
}

TEST(Sidecar, ExaminesAtMostSixteenDisplays) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t sidecarAt; // zero-based; >= count means none
        bool expected;
    };
    const Case cases[] = {
        {"no displays", 0, 0, false},
        {"one plain display", 1, 1, false},
        {"Sidecar only", 1, 0, true},
        {"Sidecar third", 3, 2, true},
        {"Sidecar sixteenth of 20", 20, 15, true},
        {"Sidecar seventeenth of 20", 20, 16, false},
        {"Sidecar eighteenth of 20", 20, 17, false},
    };
    for (const auto& c : cases) {
        const auto vendors = displaysWithSidecarAt(c.count, c.sidecarAt);
        EXPECT_EQ(sidecarDisplayPresent(vendors), c.expected) << c.name;
        EXPECT_EQ(sidecarDisplayPresent(DisplayList([vendors] { return vendors; })), c.expected) << c.name;
    }
}

TEST(Sidecar, VendorIsAaplBigEndian) {
    EXPECT_EQ(kSidecarVendorNumber, 1633775724u);
    EXPECT_FALSE(sidecarDisplayPresent(std::vector<std::uint32_t>{0x6C706161})); // byte-swapped
}

TEST(Sidecar, LinuxListsNoSidecarAndAMissingListIsFalse) {
    EXPECT_TRUE(systemDisplayList()().empty());
    EXPECT_FALSE(sidecarDisplayPresent());
    EXPECT_FALSE(sidecarDisplayPresent(DisplayList{}));
}

} // namespace
} // namespace orvane::status
