/*
 * Follows a pairing link from its text to the picture that a phone scans. makePairingLink() joins
 * a host and a key, parsePairingLink() must give the same two back, and makeQRImage() turns a text
 * into pixels that the zbarimg program has to read again. That program must be installed, because
 * without it the decoded text is empty and the comparison fails.
 */
#include "host/pairing/pairing_key.h"
#include "host/pairing/pairing_link.h"
#include "host/pairing/qr_image.h"
#include "host/wire/pairing_link_reader.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orvane::pairing {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> sampleKey() {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The cast wraps above 255: the bytes start 240, 253, 10. The third one needs a leading
        // zero in hex, so the links also cover that.
        key[i] = static_cast<std::uint8_t>(0xF0 + i * 13);
    }
    return key;
}

TEST(PairingLinkTest, CarriesTheHostThenTheHexKey) {
    const auto key = sampleKey();
    EXPECT_EQ(makePairingLink("Studio-Mac.local", key), "pellix://pair?host=Studio-Mac.local&key=" + hexEncode(key));
}

TEST(PairingLinkTest, EncodesOnlyWhatWouldChangeTheQuery) {
    const auto key = sampleKey();
    EXPECT_EQ(makePairingLink("a&b=c d#.local", key),
              "pellix://pair?host=a%26b%3Dc%20d%23.local&key=" + hexEncode(key));
    // The ü is two bytes in UTF-8, C3 and BC, and each is escaped on its own.
    EXPECT_EQ(makePairingLink("büro.local", key), "pellix://pair?host=b%C3%BCro.local&key=" + hexEncode(key));
}

TEST(PairingLinkTest, EveryLinkMadeIsReadBackAsItWasMade) {
    const auto key = sampleKey();
    // The last host already contains %41 and a plus sign. They must come back as those characters,
    // not as an A and a space.
    for (const std::string host : {"Studio-Mac.local", "a&b=c d#.local", "büro.local", "x%41+y.local"}) {
        const auto link = makePairingLink(host, key);
        ASSERT_TRUE(link) << host;
        const auto reading = parsePairingLink(*link);
        ASSERT_TRUE(reading.link) << *link << ": " << reading.problem;
        EXPECT_EQ(*reading.link, (PairingLink{host, key})) << *link;
    }
}

// Writes a binary PGM and lets zbarimg read the code back, as a phone's scanner would.
std::string decodeWithZbar(const QRImage& image) {
    const test::TempDir folder("orvane-qr-");
    const auto file = folder / "code.pgm";
    {
        std::ofstream out(file, std::ios::binary);
        // The header of a binary PGM gives the size and the highest grey value; one byte per pixel
        // follows, row by row.
        out << "P5\n" << image.width << ' ' << image.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(image.pixels.data()),
                  static_cast<std::streamsize>(image.pixels.size()));
    }
    // --raw leaves out the symbol type before the text, and -Sbinary keeps the bytes from being
    // converted to another character set, which matters for the Japanese text.
    const std::string command = "zbarimg --raw -q -Sbinary '" + file.string() + "' 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // Drops a line end after the text if there is one. None of the texts encoded here ends in one,
    // so nothing of theirs is lost.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

TEST(QRImageTest, DecodesBackToTheTextWithEightPixelModules) {
    const auto key = sampleKey();
    const std::vector<std::string> texts = {
        *makePairingLink("Studio-Mac.local", key),
        *makePairingLink("a-very-long-host-name-that-needs-a-bigger-version-of-the-code.local", key),
        "カメラ",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto image = makeQRImage(text);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, image->height);
        ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width * image->height));
        ASSERT_EQ(image->width % 8, 0);
        // The grid is a QR symbol (17 + 4 * version modules) plus the light margin.
        const int modules = image->width / 8;
        // The margin lies on both sides, so it is taken off twice. What is left is 21 modules for
        // version 1, 25 for version 2 and so on.
        const int symbol = modules - 2 * QRImage::kMarginModules;
        EXPECT_EQ((symbol - 17) % 4, 0) << symbol;
        EXPECT_GE(symbol, 21);
        // Every module is a solid 8 x 8 block of black or white: no smoothing.
        bool solid = true;
        // The break below leaves only the inner loop, so this one tests solid as well.
        for (int y = 0; y < image->height && solid; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const auto value = image->at(x, y);
                // Each pixel is compared with the top-left one of its block: (13, 9) with (8, 8).
                if ((value != 0 && value != 255) || value != image->at(x - x % 8, y - y % 8)) {
                    solid = false;
                    break;
                }
            }
        }
        EXPECT_TRUE(solid);
        // The top-left finder pattern starts right after the margin: dark corner, light margin.
        EXPECT_EQ(image->at(0, 0), 255);
        EXPECT_EQ(image->at(QRImage::kMarginModules * 8, QRImage::kMarginModules * 8), 0);
        EXPECT_EQ(decodeWithZbar(*image), text);
    }
}

TEST(QRImageTest, ALongerTextNeedsALargerSymbol) {
    const auto small = makeQRImage("pellix://pair?host=a.local&key=00");
    const auto large = makeQRImage(std::string(300, 'x'));
    ASSERT_TRUE(small && large);
    // A module is always 8 pixels wide, so a wider image means more modules and not a larger
    // scale.
    EXPECT_LT(small->width, large->width);
}

TEST(QRImageTest, TextsThatCannotBeEncodedGiveNothing) {
    EXPECT_EQ(makeQRImage(""), std::nullopt);
    EXPECT_EQ(makeQRImage(std::string(4000, 'x')), std::nullopt); // beyond version 40 at level M
}

} // namespace
} // namespace orvane::pairing
