// orvane_crafted_stream: writes wire messages that a careless or hostile sender could send, to
// standard output, for a TLS or WebSocket client to carry to the host.
//
//   orvane_crafted_stream MESSAGE...
//
//   params-small            the parameter sets of a real 64 x 64 stream
//   params-flood N          that stream's sequence set and N distinct picture sets
//   params-shape W H C R    one sequence set of W x H pixels (multiples of 16), chroma format C
//                           (1 4:2:0, 3 4:4:4) and R reference pictures, and a picture set
//   nal-flood N             one picture of N NAL units of one byte each
//   status TEXT             a status text

#include "host/wire/wire.h"
#include "tests/resilience/tool_arguments.h"
#include "tests/support/bit_writer.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSmallSps = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xb6, 0x21, 0x36, 0x02, 0x20, 0x00,
                         0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x81, 0xe2, 0x44, 0xdc};
const Bytes kSmallPps = {0x68, 0xea, 0xc3, 0xcb, 0x22, 0xc0};

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "orvane_crafted_stream: " << message << "\n"
              << "usage: orvane_crafted_stream params-small | params-flood N | params-shape W H C R |\n"
              << "                             nal-flood N | status TEXT ...\n";
    std::exit(2);
}


// A high-profile sequence set of that shape: the fields up to the size, nothing optional.
Bytes sequenceSet(long width, long height, long chroma, long refs) {
    orvane::test::BitWriter w;
    w.u(8, 100);
    w.u(8, 0);
    w.u(8, 62);
    w.ue(0);                                  // seq_parameter_set_id
    w.ue(static_cast<std::uint32_t>(chroma)); // chroma_format_idc
    if (chroma == 3) {
        w.u(1, 0); // separate_colour_plane_flag
    }
    w.ue(0);   // bit_depth_luma_minus8
    w.ue(0);   // bit_depth_chroma_minus8
    w.u(1, 0); // qpprime_y_zero_transform_bypass_flag
    w.u(1, 0); // seq_scaling_matrix_present_flag
    w.ue(0);   // log2_max_frame_num_minus4
    w.ue(2);   // pic_order_cnt_type
    w.ue(static_cast<std::uint32_t>(refs));
    w.u(1, 0); // gaps_in_frame_num_value_allowed_flag
    w.ue(static_cast<std::uint32_t>(width / 16 - 1));
    w.ue(static_cast<std::uint32_t>(height / 16 - 1));
    w.u(1, 1); // frame_mbs_only_flag
    w.u(1, 1); // direct_8x8_inference_flag
    w.u(1, 0); // frame_cropping_flag
    w.u(1, 0); // vui_parameters_present_flag
    return w.nal(0x67);
}

void put(orvane::Wire::Kind kind, const Bytes& payload) {
    const auto message = orvane::encodeMessage(kind, payload);
    std::cout.write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
}

long number(std::string_view what, const char* text, long low, long high) {
    const auto value = orvane::test::numberWithin(text, low, high);
    if (!value) {
        usage(orvane::test::numberExpected(what, low, high));
    }
    return *value;
}

} // namespace

int main(int argc, char** argv) {
    const auto needs = [&](int i, int count) {
        if (i + count >= argc) {
            usage(std::string(argv[i]) + " needs " + std::to_string(count) + " values");
        }
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view what = argv[i];
        if (what == "params-small") {
            const std::vector<Bytes> sets = {kSmallSps, kSmallPps};
            put(orvane::Wire::Kind::params, orvane::encodeParameterSets(sets));
        } else if (what == "params-flood") {
            needs(i, 1);
            const long count = number(what, argv[++i], 1, 1'000'000);
            std::vector<Bytes> sets = {kSmallSps};
            for (long n = 0; n < count; ++n) {
                // Distinct bytes in each: a picture set's header, then the number.
                sets.push_back({0x68, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n), 0x80});
            }
            put(orvane::Wire::Kind::params, orvane::encodeParameterSets(sets));
        } else if (what == "params-shape") {
            needs(i, 4);
            const long width = number(what, argv[++i], 16, 16384);
            const long height = number(what, argv[++i], 16, 16384);
            const long chroma = number(what, argv[++i], 1, 3);
            const long refs = number(what, argv[++i], 0, 16);
            const std::vector<Bytes> sets = {sequenceSet(width, height, chroma, refs), kSmallPps};
            put(orvane::Wire::Kind::params, orvane::encodeParameterSets(sets));
        } else if (what == "nal-flood") {
            needs(i, 1);
            const long count = number(what, argv[++i], 1, 1'599'999);
            Bytes unit;
            unit.reserve(static_cast<std::size_t>(count) * 5);
            for (long n = 0; n < count; ++n) {
                unit.insert(unit.end(), {0, 0, 0, 1, 0x09}); // an access unit delimiter's header
            }
            put(orvane::Wire::Kind::frame, unit);
        } else if (what == "status") {
            needs(i, 1);
            const std::string_view text = argv[++i];
            put(orvane::Wire::Kind::status, Bytes(text.begin(), text.end()));
        } else {
            usage("unknown message " + std::string(what));
        }
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
