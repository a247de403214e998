#include "host/wire/wire.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(WireEncoding, DemandMessagesAreSixBytesOnTheWire) {
    const struct {
        Wire::Demand demand;
        Bytes expected;
    } cases[] = {
        {Wire::Demand::idle, {0, 0, 0, 2, 3, 0}},
        {Wire::Demand::meeting, {0, 0, 0, 2, 3, 1}},
        {Wire::Demand::preview, {0, 0, 0, 2, 3, 2}},
    };
    for (const auto& c : cases) {
        const auto byte = static_cast<std::uint8_t>(c.demand);
        EXPECT_EQ(encodeMessage(Wire::Kind::demand, std::span(&byte, 1)), c.expected);
    }
}

TEST(WireEncoding, EmptyPayloadGivesLengthOneAndTheKind) {
    EXPECT_EQ(encodeMessage(Wire::Kind::status, {}), (Bytes{0, 0, 0, 1, 2}));
    EXPECT_EQ(encodeMessage(Wire::Kind::previewFrame, {}), (Bytes{0, 0, 0, 1, 4}));
}

TEST(WireEncoding, LengthIsBigEndianPayloadPlusKind) {
    const Bytes payload(0x01'02'03, 0xAB);
    const auto message = encodeMessage(Wire::Kind::frame, payload);
    ASSERT_EQ(message.size(), payload.size() + 5);
    EXPECT_EQ(readUInt32BE(message, 0), payload.size() + 1);
    EXPECT_EQ((Bytes{message[0], message[1], message[2], message[3]}), (Bytes{0x00, 0x01, 0x02, 0x04}));
}

TEST(WireEncoding, ReadUInt32BEAtAnOffset) {
    const Bytes bytes{0xFF, 0x12, 0x34, 0x56, 0x78, 0xFF};
    EXPECT_EQ(readUInt32BE(bytes, 1), 0x12345678u);
    EXPECT_EQ(readUInt32BE(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 0), 0xFFFFFFFFu);
}

TEST(WireKinds, OnlyZeroToFourAreKinds) {
    EXPECT_EQ(Wire::kindFromByte(0), Wire::Kind::params);
    EXPECT_EQ(Wire::kindFromByte(4), Wire::Kind::previewFrame);
    for (int b : {5, 9, 200, 255}) {
        EXPECT_FALSE(Wire::kindFromByte(static_cast<std::uint8_t>(b)).has_value()) << b;
    }
}

TEST(ParameterSets, ParsesRecordsThatFillThePayloadExactly) {
    const struct {
        const char* name;
        Bytes payload;
        std::optional<std::vector<Bytes>> expected;
    } cases[] = {
        {"two sets", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}, std::vector<Bytes>{{0xAA, 0xBB}, {0xCC}}},
        {"one trailing byte", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC, 0x00}, std::nullopt},
        {"three dangling bytes", {0, 0, 0, 1, 0xAA, 0, 0, 0}, std::nullopt},
        {"record longer than the rest", {0, 0, 0, 5, 0xAA, 0xBB}, std::nullopt},
        {"empty payload", {}, std::vector<Bytes>{}},
        {"zero-length record", {0, 0, 0, 0, 0, 0, 0, 1, 0x67}, std::vector<Bytes>{{}, {0x67}}},
        {"huge length does not wrap", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseParameterSets(c.payload);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.name;
        if (!parsed) {
            continue;
        }
        std::vector<Bytes> copies;
        for (const auto set : *parsed) {
            // Views into the payload, never copies of their own.
            EXPECT_TRUE(set.empty() || (set.data() >= c.payload.data() &&
                                        set.data() + set.size() <= c.payload.data() + c.payload.size()))
                << c.name;
            copies.emplace_back(set.begin(), set.end());
        }
        EXPECT_EQ(copies, *c.expected) << c.name;
    }
}

TEST(StatusText, CutsAt300BytesAndReplacesBrokenSequences) {
    // 299 ASCII bytes then a 3-byte character: the cut at 300 leaves its first byte only.
    std::string cut(299, 'a');
    cut += "カ";
    EXPECT_EQ(decodeStatusText(bytesOf(cut)), std::string(299, 'a') + "\xEF\xBF\xBD");

    const std::string long400(400, 'x');
    EXPECT_EQ(decodeStatusText(bytesOf(long400)).size(), 300u);

    const struct {
        Bytes input;
        std::string expected;
    } cases[] = {
        {bytesOf("カメラ：OFF"), "カメラ：OFF"},
        {{}, ""},
        {{0xFF}, "\xEF\xBF\xBD"},
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong: each byte replaced
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {{0xE3, 0x82, 'a'},
         "\xEF\xBF\xBD"
         "a"},                                          // truncated, then ASCII
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"}, // four-byte character kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeStatusText(c.input), c.expected);
    }
}

} // namespace
} // namespace orvane
