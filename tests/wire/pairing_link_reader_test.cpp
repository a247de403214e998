// Reading a pairing link: the form the QR code carries is taken apart, anything else is refused
// with the reason. (That every link the host makes is read back is tested beside the maker, in
// tests/pairing.)

#include "host/wire/pairing_link_reader.h"

#include <gtest/gtest.h>

namespace orvane::pairing {
namespace {

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::vector<std::uint8_t> keyOfHex() {
    std::vector<std::uint8_t> key;
    for (int i = 0; i < 2; ++i) {
        for (int b = 0; b < 16; ++b) {
            key.push_back(static_cast<std::uint8_t>(b * 0x11));
        }
    }
    return key;
}

TEST(PairingLinkReader, TakesTheHostAndTheKeyApart) {
    const struct {
        const char* name;
        std::string text;
        std::string host;
    } cases[] = {
        {"plain", "pellix://pair?host=Studio-Mac.local&key=" + kHex, "Studio-Mac.local"},
        {"encoded host", "pellix://pair?host=a%26b%3Dc%20d%23.local&key=" + kHex, "a&b=c d#.local"},
        {"encoded UTF-8", "pellix://pair?host=b%C3%BCro.local&key=" + kHex, "büro.local"},
        {"upper-case key",
         "pellix://pair?host=desk.local&key=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
         "desk.local"},
    };
    for (const auto& c : cases) {
        const auto reading = parsePairingLink(c.text);
        ASSERT_TRUE(reading.link) << c.name << ": " << reading.problem;
        EXPECT_EQ(reading.link->host, c.host) << c.name;
        EXPECT_EQ(reading.link->key, keyOfHex()) << c.name;
        EXPECT_EQ(reading.problem, "") << c.name;
    }
}

TEST(PairingLinkReader, RefusesAnythingElseWithTheReason) {
    const std::string notALink = "not a pairing link";
    const std::string badHost = "the link's host is not NAME.local";
    const std::string badKey = "the link's key is not 64 hexadecimal digits";
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"", notALink},
        {"https://pair?host=a.local&key=" + kHex, notALink},
        {"pellix://pairing?host=a.local&key=" + kHex, notALink},
        {"PELLIX://pair?host=a.local&key=" + kHex, notALink},
        {"pellix://pair?key=" + kHex + "&host=a.local", notALink}, // items the other way round
        {"pellix://pair?host=a.local", notALink},
        {"pellix://pair?host=a.local&key=" + kHex + "&port=47823", notALink},
        {"pellix://pair?host=a.local&key=" + kHex + "&", notALink},
        {"pellix://pair?hostname=a.local&key=" + kHex, notALink},
        {"pellix://pair?host&key=" + kHex, notALink},
        {"pellix://pair?host=a.local&key", notALink},
        {"pellix://pair?host=&key=" + kHex, badHost},
        {"pellix://pair?host=.local&key=" + kHex, badHost},
        {"pellix://pair?host=studio&key=" + kHex, badHost},
        {"pellix://pair?host=127.0.0.1&key=" + kHex, badHost},
        {"pellix://pair?host=a%2.local&key=" + kHex, badHost}, // a broken escape
        {"pellix://pair?host=a%zz.local&key=" + kHex, badHost},
        {"pellix://pair?host=a b.local&key=" + kHex, badHost}, // a blank the maker would encode
        {"pellix://pair?host=a+b.local&key=" + kHex, badHost},
        {"pellix://pair?host=a.local&key=", badKey},
        {"pellix://pair?host=a.local&key=" + kHex.substr(2), badKey},
        {"pellix://pair?host=a.local&key=" + kHex + "00", badKey},
        {"pellix://pair?host=a.local&key=" + kHex.substr(1) + "g", badKey},
        {"pellix://pair?host=a.local&key=" + kHex.substr(2) + " f", badKey},
        {"pellix://pair?host=a.local&key=" + kHex + "#x", badKey},
    };
    for (const auto& c : cases) {
        const auto reading = parsePairingLink(c.text);
        EXPECT_FALSE(reading.link) << c.text;
        EXPECT_EQ(reading.problem, c.problem) << c.text;
    }
}

} // namespace
} // namespace orvane::pairing
