// The one rule for what a reader gets when the pump ticks: the sender's newest picture while it
// is younger than the age limit, black otherwise, each by a serial that names the picture.

#include "extension/picture_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::extension {
namespace {

constexpr PictureChoice::Nanoseconds kSecond = 1'000'000'000;
constexpr PictureChoice::Nanoseconds kLimit = kPictureAgeLimit.count();

std::shared_ptr<camdev::Picture> smallPicture() {
    return camdev::Picture::create({4, 2, 4, camdev::kPixelFormatI420});
}

TEST(PictureChoice, TheNewestPictureWhileItIsYoungerThanTheAgeLimitElseBlack) {
    const auto black = smallPicture();
    const auto first = smallPicture();
    const auto second = smallPicture();
    ASSERT_TRUE(black && first && second);
    struct Arrival {
        std::shared_ptr<const camdev::PixelBuffer> picture;
        PictureChoice::Nanoseconds at;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        PictureChoice::Nanoseconds now;
        std::shared_ptr<const camdev::PixelBuffer> expected;
    };
    const Case cases[] = {
        {"none ever came", {}, 10 * kSecond, black},
        {"just arrived", {{first, 10 * kSecond}}, 10 * kSecond, first},
        {"a nanosecond short of the limit", {{first, 10 * kSecond}}, 10 * kSecond + kLimit - 1, first},
        {"as old as the limit", {{first, 10 * kSecond}}, 10 * kSecond + kLimit, black},
        {"the newer one counts", {{first, 10 * kSecond}, {second, 10 * kSecond + kLimit / 2}}, 11 * kSecond, second},
        {"the newer one too old", {{first, 10 * kSecond}, {second, 10 * kSecond + kLimit / 2}},
         10 * kSecond + kLimit * 3 / 2, black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureChoice choice(black);
        for (const Arrival& arrival : c.arrivals) {
            choice.arrived(arrival.picture, arrival.at);
        }
        EXPECT_EQ(choice.at(c.now).picture, c.expected);
        EXPECT_EQ(choice.idle().picture, black) << "idle outputs hold black, whatever came";
    }
}

// The serial names a picture: the same for every repeat of it, black's the same throughout, and
// a new one for each arrival, also of memory the host wrote into before.
TEST(PictureChoice, APictureKeepsItsSerialThroughRepeatsAndEveryArrivalGetsANewOne) {
    const auto black = smallPicture();
    const auto picture = smallPicture();
    ASSERT_TRUE(black && picture);
    PictureChoice choice(black);
    const auto blackSerial = choice.at(0).serial;
    EXPECT_NE(blackSerial, 0u);
    EXPECT_EQ(choice.idle().serial, blackSerial);

    choice.arrived(picture, kSecond);
    const auto shown = choice.at(kSecond).serial;
    EXPECT_NE(shown, blackSerial);
    EXPECT_EQ(choice.at(kSecond + kLimit / 2).serial, shown) << "a repeat is the same picture";
    EXPECT_EQ(choice.at(kSecond + kLimit).serial, blackSerial);

    choice.arrived(picture, 3 * kSecond);
    const auto again = choice.at(3 * kSecond).serial;
    EXPECT_NE(again, shown) << "the same memory, but a new picture in it";
    EXPECT_NE(again, blackSerial);
    EXPECT_EQ(choice.at(3 * kSecond + kLimit).serial, blackSerial);
}

} // namespace
} // namespace orvane::extension
