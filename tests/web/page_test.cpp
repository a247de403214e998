// The sender page's pieces that need no network: the token and its challenge, the handshake and
// message layout, the routing of requests, the certificate and the addresses it names.

#include "host/web/lan_addresses.h"
#include "host/web/page_certificate.h"
#include "host/web/page_protocol.h"
#include "host/web/page_routes.h"
#include "host/web/page_token.h"
#include "host/web/sender_link.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <numeric>

namespace orvane::web {
namespace {

std::vector<std::uint8_t> sequenceKey() {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

TEST(PageToken, IsTheTruncatedHmacOfTheKeyAndChangesWithIt) {
    // openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f over "orvane sender page token",
    // first 16 bytes, base64url without padding.
    EXPECT_EQ(pageToken(sequenceKey()), "CO7SiI5tklCN90sFSjDsRA");
    auto other = sequenceKey();
    other[31] ^= 1;
    EXPECT_NE(pageToken(other), pageToken(sequenceKey()));
    EXPECT_EQ(pageToken(other).size(), 22u);
}

TEST(PageToken, AnswerIsHmacOfTheNonceUnderTheTokenText) {
    // openssl dgst -sha256 -mac HMAC -macopt key:abc over 00 01 02.
    const auto nonce = bytes({0, 1, 2});
    const auto answer = expectedAnswer("abc", nonce);
    char hex[65] = {};
    for (std::size_t i = 0; i < answer.size(); ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", answer[i]);
    }
    EXPECT_STREQ(hex, "9f90dd00dc89c50939ea38879e9fcbcb4b8ff8f4d143228f375e194d408fff72");
    EXPECT_TRUE(answerMatches("abc", nonce, answer));

    auto wrong = answer;
    wrong[31] ^= 1;
    EXPECT_FALSE(answerMatches("abc", nonce, wrong));
    EXPECT_FALSE(answerMatches("abd", nonce, answer));
    EXPECT_FALSE(answerMatches("abc", nonce, std::span(answer).first(31)));
    EXPECT_FALSE(answerMatches("", nonce, expectedAnswer("", nonce)));
}

TEST(PageToken, Base64UrlOfEveryRemainder) {
    EXPECT_EQ(base64Url(bytes({})), "");
    EXPECT_EQ(base64Url(bytes({0xFB})), "-w");
    EXPECT_EQ(base64Url(bytes({0xFB, 0xFF})), "-_8");
    EXPECT_EQ(base64Url(bytes({0xFB, 0xFF, 0xBF})), "-_-_");
}

TEST(PageProtocol, ChallengeLayout) {
    std::array<std::uint8_t, 32> nonce{};
    nonce.fill(0xAB);
    const auto message = encodeChallenge(nonce, "desk");
    ASSERT_EQ(message.size(), 5u + 32 + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(message.begin(), message.begin() + 5), bytes({'O', 'V', 'S', 'P', 1}));
    EXPECT_EQ(message[5], 0xAB);
    EXPECT_EQ(message[36], 0xAB);
    EXPECT_EQ(std::string(message.begin() + 37, message.end()), "desk");

    // 300 bytes of a 3-byte character: cut at 255, which is a character boundary.
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "名";
    }
    EXPECT_EQ(encodeChallenge(nonce, name).size(), 37u + 255);
    EXPECT_EQ(encodeChallenge(nonce, "a" + name).size(), 37u + 253);
}

TEST(PageProtocol, AnswerIsExactlyHeaderAndMac) {
    std::vector<std::uint8_t> answer = bytes({'O', 'V', 'S', 'P', 1});
    answer.resize(37, 0x11);
    const auto parsed = parseAnswer(answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 32u);
    EXPECT_EQ((*parsed)[0], 0x11);

    auto longer = answer;
    longer.push_back(0);
    auto otherVersion = answer;
    otherVersion[4] = 2;
    auto otherMagic = answer;
    otherMagic[0] = 'X';
    for (const auto& bad : {longer, otherVersion, otherMagic,
                            std::vector<std::uint8_t>(answer.begin(), answer.end() - 1), std::vector<std::uint8_t>{}}) {
        EXPECT_FALSE(parseAnswer(bad));
    }
}

TEST(PageProtocol, MessagesAreWholeWireMessages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<Wire::Kind> kind;
        MessageProblem problem;
    };
    const std::vector<Case> cases = {
        {"status", bytes({0, 0, 0, 3, 2, 'o', 'k'}), Wire::Kind::status, {}},
        {"empty frame", bytes({0, 0, 0, 1, 1}), Wire::Kind::frame, {}},
        {"preview", bytes({0, 0, 0, 2, 4, 9}), Wire::Kind::previewFrame, {}},
        {"four bytes", bytes({0, 0, 0, 0}), std::nullopt, MessageProblem::tooShort},
        {"length zero", bytes({0, 0, 0, 0, 1}), std::nullopt, MessageProblem::lengthMismatch},
        {"length short", bytes({0, 0, 0, 1, 1, 7}), std::nullopt, MessageProblem::lengthMismatch},
        {"length long", bytes({0, 0, 0, 9, 1, 7}), std::nullopt, MessageProblem::lengthMismatch},
        {"over the limit", bytes({0x00, 0x7A, 0x12, 0x01, 1}), std::nullopt, MessageProblem::tooLong},
        {"huge", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1}), std::nullopt, MessageProblem::tooLong},
        {"kind 7 is the host's", bytes({0, 0, 0, 2, 7, 1}), std::nullopt, MessageProblem::unknownKind},
        {"kind 8 is the host's", bytes({0, 0, 0, 5, 8, 0, 0, 0, 1}), std::nullopt, MessageProblem::unknownKind},
        {"kind 10", bytes({0, 0, 0, 1, 10}), std::nullopt, MessageProblem::unknownKind},
        {"kind 255", bytes({0, 0, 0, 1, 255}), std::nullopt, MessageProblem::unknownKind},
    };
    for (const auto& c : cases) {
        const auto parsed = parsePageMessage(c.bytes);
        if (c.kind) {
            ASSERT_TRUE(parsed.message) << c.name;
            EXPECT_EQ(parsed.message->kind, *c.kind) << c.name;
            EXPECT_EQ(parsed.message->payload.size(), c.bytes.size() - 5) << c.name;
        } else {
            EXPECT_FALSE(parsed.message) << c.name;
            EXPECT_EQ(parsed.problem, c.problem) << c.name;
        }
    }
}

// [length][kind][payload] with the length that fits.
std::vector<std::uint8_t> framed(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out = {0, 0, 0, 0, kind};
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PageProtocol, AudioMessagesBecomePacketsWithinTheirBounds) {
    using Codec = audio::AudioPacket::Codec;
    const auto time = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    const auto minusOne = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const auto rate = [](std::uint32_t hz) {
        return bytes({static_cast<int>(hz >> 24), static_cast<int>((hz >> 16) & 0xFF),
                      static_cast<int>((hz >> 8) & 0xFF), static_cast<int>(hz & 0xFF)});
    };
    const auto filled = [](std::size_t size) { return std::vector<std::uint8_t>(size, 0x5A); };
    auto lengthLies = framed(5, time + bytes({1}));
    lengthLies[3] += 1;
    constexpr std::int64_t t = 0x0102030405060708;
    // The most Opus bytes that fit beside the time.
    constexpr std::size_t room = kMaxAudioPayloadBytes - 8;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        // Passed: this codec, time, rate and data size; else the problem.
        std::optional<Codec> codec;
        std::int64_t captureMicros;
        std::uint32_t sampleRate;
        std::size_t dataBytes;
        MessageProblem problem;
    };
    const std::vector<Case> cases = {
        {"opus", framed(5, time + bytes({0xF8, 0xFF, 0xFE})), Codec::opus, t, 48000, 3, {}},
        {"opus before the clock's origin", framed(5, minusOne + bytes({1})), Codec::opus, -1, 48000, 1, {}},
        {"opus at the bound", framed(5, time + filled(room)), Codec::opus, t, 48000, room, {}},
        {"pcm", framed(6, time + rate(44100) + bytes({1, 0, 0xFF, 0xFF})), Codec::pcm16, t, 44100, 4, {}},
        {"pcm at the lowest rate", framed(6, time + rate(8000) + bytes({0, 0})), Codec::pcm16, t, 8000, 2, {}},
        {"pcm at the highest rate", framed(6, time + rate(96000) + filled(3840)), Codec::pcm16, t, 96000, 3840, {}},
        {"opus without a packet", framed(5, time), std::nullopt, 0, 0, 0, MessageProblem::audioEmpty},
        {"pcm without a sample", framed(6, time + rate(48000)), std::nullopt, 0, 0, 0, MessageProblem::audioEmpty},
        {"opus without its time", framed(5, bytes({1, 2, 3, 4, 5, 6, 7})), std::nullopt, 0, 0, 0,
         MessageProblem::audioTooShort},
        {"opus with nothing", framed(5, {}), std::nullopt, 0, 0, 0, MessageProblem::audioTooShort},
        {"pcm without its rate", framed(6, time + bytes({0, 0, 0xBB})), std::nullopt, 0, 0, 0,
         MessageProblem::audioTooShort},
        {"pcm of an odd size", framed(6, time + rate(48000) + bytes({1, 2, 3})), std::nullopt, 0, 0, 0,
         MessageProblem::oddPcmBytes},
        {"pcm below 8 kHz", framed(6, time + rate(7999) + bytes({0, 0})), std::nullopt, 0, 0, 0,
         MessageProblem::badSampleRate},
        {"pcm above 96 kHz", framed(6, time + rate(96001) + bytes({0, 0})), std::nullopt, 0, 0, 0,
         MessageProblem::badSampleRate},
        {"pcm at no rate", framed(6, time + rate(0) + bytes({0, 0})), std::nullopt, 0, 0, 0,
         MessageProblem::badSampleRate},
        {"opus past the bound", framed(5, time + filled(room + 1)), std::nullopt, 0, 0, 0,
         MessageProblem::audioTooLong},
        {"pcm past the bound", framed(6, time + rate(48000) + filled(kMaxAudioPayloadBytes)), std::nullopt, 0, 0, 0,
         MessageProblem::audioTooLong},
        {"audio whose length lies", lengthLies, std::nullopt, 0, 0, 0, MessageProblem::lengthMismatch},
    };
    for (const auto& c : cases) {
        const auto parsed = parsePageMessage(c.message);
        EXPECT_FALSE(parsed.message) << c.name;
        if (!c.codec) {
            EXPECT_FALSE(parsed.passed()) << c.name;
            EXPECT_EQ(parsed.problem, c.problem) << c.name << ": " << describe(parsed.problem);
            continue;
        }
        ASSERT_TRUE(parsed.audio) << c.name << ": " << describe(parsed.problem);
        EXPECT_EQ(parsed.audio->codec, *c.codec) << c.name;
        EXPECT_EQ(parsed.audio->captureMicros, c.captureMicros) << c.name;
        EXPECT_EQ(parsed.audio->sampleRate, c.sampleRate) << c.name;
        ASSERT_EQ(parsed.audio->data.size(), c.dataBytes) << c.name;
        // The data is the message's tail, byte for byte.
        EXPECT_TRUE(std::equal(parsed.audio->data.begin(), parsed.audio->data.end(), c.message.end() - c.dataBytes))
            << c.name;
        // And the page's encoding of the packet is the message itself.
        EXPECT_EQ(encodeAudioMessage(*parsed.audio), c.message) << c.name;
    }
}

TEST(PageProtocol, TheMicrophoneKindsStayOffTheTabletsWire) {
    EXPECT_EQ(encodeMicrophoneDemand(true), bytes({0, 0, 0, 2, 7, 1}));
    EXPECT_EQ(encodeMicrophoneDemand(false), bytes({0, 0, 0, 2, 7, 0}));
    for (const int kind : {5, 6, 7, 8, 9}) {
        EXPECT_FALSE(Wire::kindFromByte(static_cast<std::uint8_t>(kind))) << kind;
    }
}

TEST(PageProtocol, PicturesAreAcknowledgedByCountAndTheLinkIsReportedInFiveBytes) {
    EXPECT_EQ(encodePictureAck(1), bytes({0, 0, 0, 5, 8, 0, 0, 0, 1}));
    EXPECT_EQ(encodePictureAck(0x01020304), bytes({0, 0, 0, 5, 8, 1, 2, 3, 4}));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        std::optional<SenderLink> link;
    };
    const std::vector<Case> cases = {
        {"weak", bytes({0, 0, 0, 6, 9, 1, 0, 0x0C, 0x35, 0x00}), SenderLink{true, 800'000}},
        {"good", bytes({0, 0, 0, 6, 9, 0, 0, 0x26, 0x25, 0xA0}), SenderLink{false, 2'500'000}},
        {"no rate", bytes({0, 0, 0, 2, 9, 1}), std::nullopt},
        {"a byte more", bytes({0, 0, 0, 7, 9, 1, 0, 0, 0, 0, 0}), std::nullopt},
        {"a flag that is no flag", bytes({0, 0, 0, 6, 9, 2, 0, 0, 0, 0}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parsePageMessage(c.message);
        EXPECT_FALSE(parsed.message || parsed.audio) << c.name;
        EXPECT_EQ(parsed.link, c.link) << c.name;
        if (c.link) {
            EXPECT_EQ(encodeLinkReport(*c.link), c.message) << c.name;
        } else {
            EXPECT_EQ(parsed.problem, MessageProblem::badLinkReport) << c.name;
        }
    }
}

TEST(PageRoutes, OnlyThePagesOwnFilesExist) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string_view type;
    };
    const Case cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/?reader=video", 200, "text/html; charset=utf-8"},
        {"HEAD", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/index.html", 200, "text/html; charset=utf-8"},
        {"GET", "/sender.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/wire.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/annexb.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/microphone.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/capture-worklet.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/controls.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/style.css", 200, "text/css; charset=utf-8"},
        {"GET", "/icon.svg", 200, "image/svg+xml"},
        {"POST", "/", 405, {}},
        {"DELETE", "/sender.js", 405, {}},
        {"GET", "/ws", 404, {}},
        {"GET", "/nothing", 404, {}},
        {"GET", "/../../etc/passwd", 404, {}},
        {"GET", "//etc/passwd", 404, {}},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404, {}},
        {"GET", "/page/", 404, {}},
        {"GET", "/sender.js/", 404, {}},
        {"GET", "/SENDER.JS", 404, {}},
        {"GET", "", 404, {}},
        {"GET", "http://elsewhere/", 404, {}},
        {"POST", "/nothing", 404, {}},
    };
    for (const auto& c : cases) {
        const auto answer = route(c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_EQ(answer.contentType, c.type) << c.target;
            EXPECT_FALSE(answer.body.empty()) << c.target;
        }
    }
    EXPECT_NE(route("GET", "/").body.find("/sender.js"), std::string_view::npos);
}

TEST(PageRoutes, PolicyAllowsNothingFromElsewhereAndNoInlineCode) {
    const std::string policy(kContentSecurityPolicy);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(policy.find("http"), std::string::npos);
    EXPECT_EQ(policy.find('*'), std::string::npos);
    // The page itself keeps to it: no inline script or style, nothing fetched from elsewhere.
    const std::string html(route("GET", "/").body);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("style="), std::string::npos);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);
}

TEST(PageRoutes, ThePageMayUseTheCameraAndTheMicrophoneOfItsOwnOriginOnly) {
    std::string permissions;
    for (const auto& [name, value] : securityHeaders()) {
        if (name == "Permissions-Policy") {
            permissions = value;
        }
    }
    EXPECT_NE(permissions.find("camera=(self)"), std::string::npos) << permissions;
    EXPECT_NE(permissions.find("microphone=(self)"), std::string::npos) << permissions;
    EXPECT_NE(permissions.find("geolocation=()"), std::string::npos) << permissions;
}

TEST(PageRoutes, SocketOriginMustBeThePagesOwn) {
    struct Case {
        const char* origin;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {"https://192.168.1.5:47824", "192.168.1.5:47824", true},
        {"https://desk.local:47824", "desk.local:47824", true},
        {"http://192.168.1.5:47824", "192.168.1.5:47824", false},
        {"https://192.168.1.5", "192.168.1.5:47824", false},
        {"https://evil.example", "192.168.1.5:47824", false},
        {"https://192.168.1.5:47824.evil.example", "192.168.1.5:47824", false},
        {"", "192.168.1.5:47824", false},
        {"null", "192.168.1.5:47824", false},
        {"https://", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
    }
}

TEST(SenderLink, CarriesTheTokenInTheFragmentOnly) {
    const auto link = makeSenderLink("192.168.1.5", 47824, sequenceKey());
    EXPECT_EQ(link, "https://192.168.1.5:47824/#CO7SiI5tklCN90sFSjDsRA");
}

TEST(LanAddresses, DefaultRouteIsTheLowestMetricDefaultThatIsUp) {
    const std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                              "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                              "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n";
    EXPECT_EQ(defaultRouteInterface(table), "eth0");
    const std::string none = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                             "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\n";
    EXPECT_FALSE(defaultRouteInterface(none));
    EXPECT_FALSE(defaultRouteInterface(""));
    EXPECT_FALSE(defaultRouteInterface("garbage\nx y z\n"));
    for (const auto& address : lanAddresses()) {
        EXPECT_FALSE(address.starts_with("127.")) << address;
        EXPECT_FALSE(address.starts_with("fe80")) << address;
    }
}

TEST(LanAddresses, PrivacyAddressesAreFoundByTheirTemporaryFlag) {
    // /proc/net/if_inet6: address, interface index, prefix length, scope, flags, name.
    const std::string table = "00000000000000000000000000000001 01 80 10 80       lo\n"
                              "fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n"
                              "20010db8000000000000000000000005 04 40 00 00     eth0\n"
                              "20010db80000000012345678abcdef01 04 40 00 01     eth0\n"
                              "20010db80000000012345678abcdef02 04 40 00 21     eth0\n"
                              "fd000000000000000000000000000002 04 40 00 80     eth0\n"
                              "2001zzzz000000000000000000000009 04 40 00 01     eth0\n"
                              "20010db8 04 40 00 01 eth0\n";
    EXPECT_EQ(temporaryAddresses(table),
              (std::vector<std::string>{"2001:db8::1234:5678:abcd:ef01", "2001:db8::1234:5678:abcd:ef02"}));
    EXPECT_TRUE(temporaryAddresses("").empty());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string opensslText(const std::string& certificatePem, const std::filesystem::path& scratch) {
    { std::ofstream(scratch) << certificatePem; }
    std::string text;
    FILE* pipe = ::popen(("openssl x509 -noout -text -in '" + scratch.string() + "' 2>&1").c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return text;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(PageCertificate, SelfSignedP256NamingTheComputer) {
    test::TempDir dir;
    std::string error;
    const CertificateNames names{{"desk.local"}, {"192.168.1.5", "fd00::5"}};
    const auto made = makeCertificate(names, error);
    ASSERT_TRUE(made) << error;
    const auto text = opensslText(made->certificatePem, dir / "c.pem");
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:desk.local"), std::string::npos) << text;
    EXPECT_NE(text.find("IP Address:192.168.1.5"), std::string::npos) << text;
    EXPECT_NE(text.find("IP Address:FD00:0:0:0:0:0:0:5"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
    EXPECT_EQ(certificateNames(made->certificatePem), names);
    const auto left = secondsLeft(made->certificatePem);
    ASSERT_TRUE(left);
    EXPECT_GT(*left, std::chrono::seconds(kCertificateLifetime - std::chrono::hours(1)).count());
    EXPECT_FALSE(certificateNames("no certificate"));
}

TEST(PageCertificate, StoredPrivatelyReusedAndRenewedWhenTheNamesChange) {
    test::TempDir dir;
    const auto path = dir / "secrets" / "com.mostrel.pellix.pairing" / kCertificateFileName;
    const CertificateNames names{{"desk.local"}, {"192.168.1.5"}};

    const auto first = loadOrMakeCertificate(path, names);
    ASSERT_TRUE(first.certificate) << first.note;
    EXPECT_TRUE(first.made);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_EQ(readFile(path), first.certificate->privateKeyPem + first.certificate->certificatePem);

    // The same names in another order: the stored one serves.
    const auto again = loadOrMakeCertificate(path, CertificateNames{{"desk.local"}, {"192.168.1.5", "192.168.1.5"}});
    ASSERT_TRUE(again.certificate);
    EXPECT_FALSE(again.made);
    EXPECT_EQ(again.certificate->certificatePem, first.certificate->certificatePem);

    // A new address (another network): a new certificate naming it, with a new key.
    const CertificateNames moved{{"desk.local"}, {"10.0.0.7", "192.168.1.5"}};
    const auto renewed = loadOrMakeCertificate(path, moved);
    ASSERT_TRUE(renewed.certificate);
    EXPECT_TRUE(renewed.made);
    EXPECT_EQ(renewed.note, "names changed");
    EXPECT_EQ(certificateNames(renewed.certificate->certificatePem), moved);
    EXPECT_NE(renewed.certificate->privateKeyPem, first.certificate->privateKeyPem);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(PageCertificate, AFileOthersCouldReadOrThatIsBrokenIsReplaced) {
    test::TempDir dir;
    const auto path = dir / kCertificateFileName;
    const CertificateNames names{{"desk.local"}, {}};
    const auto first = loadOrMakeCertificate(path, names);
    ASSERT_TRUE(first.certificate);

    ::chmod(path.c_str(), 0644);
    const auto afterLeak = loadOrMakeCertificate(path, names);
    EXPECT_TRUE(afterLeak.made);
    EXPECT_EQ(afterLeak.note, "open to other users");
    EXPECT_NE(afterLeak.certificate->privateKeyPem, first.certificate->privateKeyPem);
    EXPECT_EQ(modeOf(path), 0600u);

    { std::ofstream(path, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\nrubbish"; }
    const auto afterDamage = loadOrMakeCertificate(path, names);
    EXPECT_TRUE(afterDamage.made);
    EXPECT_EQ(afterDamage.note, "unreadable");
    ASSERT_TRUE(afterDamage.certificate);
    EXPECT_EQ(certificateNames(readFile(path).substr(readFile(path).find("-----BEGIN CERTIFICATE"))), names);
}

} // namespace
} // namespace orvane::web
