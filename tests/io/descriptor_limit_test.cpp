#include "platform/io/descriptor_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace orvane {
namespace {

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_TRUE(io::raiseDescriptorLimit());
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max) << "the hard limit stays";
    EXPECT_TRUE(io::raiseDescriptorLimit()) << "already raised";
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
} // namespace orvane
