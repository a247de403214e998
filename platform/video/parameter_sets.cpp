#include "platform/video/parameter_sets.h"

#include <algorithm>

namespace orvane::video {

namespace {

// Largest frame any H.264 level allows (level 6.2: 139,264 macroblocks); anything bigger is not
// a stream a decoder would take.
constexpr std::int64_t kMaxFrameMacroblocks = 139264;

// Reads the RBSP bit by bit. A read beyond the rbsp_stop_one_bit marks the reader failed; every
// parse checks ok() at the end instead of after each field.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& rbsp) : data_(rbsp) {
        // The last 1 bit of the payload is the stop bit; everything after it is alignment zeros.
        stopBit_ = -1;
        for (std::size_t i = data_.size(); i-- > 0;) {
            if (data_[i] != 0) {
                stopBit_ = static_cast<std::int64_t>(i) * 8 + 7 - __builtin_ctz(data_[i]);
                break;
            }
        }
        if (stopBit_ < 0) {
            failed_ = true;
        }
    }

    std::uint32_t bit() {
        if (position_ >= stopBit_) {
            failed_ = true;
            return 0;
        }
        const auto byte = data_[static_cast<std::size_t>(position_ / 8)];
        const auto value = (byte >> (7 - position_ % 8)) & 1U;
        ++position_;
        return value;
    }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 1) | bit();
        }
        return value;
    }

    // Exp-Golomb ue(v); values above 2^31 - 2 are refused.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (zeros == 0) {
            return 0;
        }
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        if (value > 0x7FFFFFFEULL) {
            failed_ = true;
            return 0;
        }
        return static_cast<std::uint32_t>(value);
    }

    std::int32_t se() {
        const std::uint32_t code = ue();
        const auto magnitude = static_cast<std::int32_t>((code + 1) / 2);
        return (code & 1U) ? magnitude : -magnitude;
    }

    // ue(v) that must not exceed `limit`.
    // A value above `limit` fails the read and gives 0, so no caller ever loops on it.
    std::uint32_t ueAtMost(std::uint32_t limit) {
        const auto value = ue();
        if (value > limit) {
            failed_ = true;
            return 0;
        }
        return value;
    }

    std::int32_t seWithin(std::int32_t low, std::int32_t high) {
        const auto value = se();
        if (value < low || value > high) {
            failed_ = true;
        }
        return value;
    }

    [[nodiscard]] bool moreRbspData() const { return !failed_ && position_ < stopBit_; }
    [[nodiscard]] bool ok() const { return !failed_; }
    void fail() { failed_ = true; }

private:
    const std::vector<std::uint8_t>& data_;
    std::int64_t position_ = 0;
    std::int64_t stopBit_ = 0;
    bool failed_ = false;
};

void skipScalingList(BitReader& reader, int size) {
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        if (nextScale != 0) {
            const int delta = reader.seWithin(-128, 127);
            nextScale = (lastScale + delta + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
}

void skipScalingLists(BitReader& reader, int count) {
    for (int i = 0; i < count && reader.ok(); ++i) {
        if (reader.bit() != 0) {
            skipScalingList(reader, i < 6 ? 16 : 64);
        }
    }
}

bool hasChromaFormatFields(int profileIdc) {
    switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

bool validHeader(std::span<const std::uint8_t> nal, NalType type) {
    // forbidden_zero_bit must be clear; a parameter set must carry at least one payload byte.
    return nal.size() >= 2 && (nal[0] & 0x80) == 0 && nalUnitType(nal) == static_cast<int>(type);
}

} // namespace

std::vector<std::uint8_t> rbspOf(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> rbsp;
    if (nal.empty()) {
        return rbsp;
    }
    rbsp.reserve(nal.size() - 1);
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {
        const auto byte = nal[i];
        if (zeros >= 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    return rbsp;
}

std::optional<SequenceParameterSet> parseSequenceParameterSet(std::span<const std::uint8_t> nal) {
    if (!validHeader(nal, NalType::sps)) {
        return std::nullopt;
    }
    const auto rbsp = rbspOf(nal);
    BitReader reader(rbsp);
    SequenceParameterSet sps;
    sps.profileIdc = static_cast<int>(reader.bits(8));
    reader.bits(8); // constraint flags and reserved bits
    sps.levelIdc = static_cast<int>(reader.bits(8));
    sps.id = static_cast<int>(reader.ueAtMost(31));
    if (hasChromaFormatFields(sps.profileIdc)) {
        sps.chromaFormatIdc = static_cast<int>(reader.ueAtMost(3));
        if (sps.chromaFormatIdc == 3) {
            sps.separateColourPlane = reader.bit() != 0;
        }
        sps.bitDepthLuma = 8 + static_cast<int>(reader.ueAtMost(6));
        sps.bitDepthChroma = 8 + static_cast<int>(reader.ueAtMost(6));
        reader.bit();            // qpprime_y_zero_transform_bypass_flag
        if (reader.bit() != 0) { // seq_scaling_matrix_present_flag
            skipScalingLists(reader, sps.chromaFormatIdc != 3 ? 8 : 12);
        }
    }
    reader.ueAtMost(12); // log2_max_frame_num_minus4
    const auto pocType = reader.ueAtMost(2);
    if (pocType == 0) {
        reader.ueAtMost(12); // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        reader.bit(); // delta_pic_order_always_zero_flag
        reader.se();  // offset_for_non_ref_pic
        reader.se();  // offset_for_top_to_bottom_field
        const auto cycle = reader.ueAtMost(255);
        for (std::uint32_t i = 0; i < cycle && reader.ok(); ++i) {
            reader.se();
        }
    }
    sps.maxRefFrames = static_cast<int>(reader.ueAtMost(16));
    reader.bit(); // gaps_in_frame_num_value_allowed_flag
    const std::int64_t widthMbs = std::int64_t{reader.ue()} + 1;
    const std::int64_t heightMapUnits = std::int64_t{reader.ue()} + 1;
    sps.frameMbsOnly = reader.bit() != 0;
    if (!sps.frameMbsOnly) {
        reader.bit(); // mb_adaptive_frame_field_flag
    }
    reader.bit();                        // direct_8x8_inference_flag
    std::int64_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    if (reader.bit() != 0) {
        for (auto& offset : crop) {
            offset = reader.ue();
        }
    }
    reader.bit(); // vui_parameters_present_flag; the VUI itself does not change the size
    if (!reader.ok()) {
        return std::nullopt;
    }

    const std::int64_t heightMbs = heightMapUnits * (sps.frameMbsOnly ? 1 : 2);
    if (widthMbs * heightMbs > kMaxFrameMacroblocks) {
        return std::nullopt;
    }
    // Cropping counts in chroma samples (and in field lines for field coding).
    const int chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
    const int subWidthC = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
    const int subHeightC = chromaArrayType == 1 ? 2 : 1;
    const std::int64_t cropUnitX = chromaArrayType == 0 ? 1 : subWidthC;
    const std::int64_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeightC) * (sps.frameMbsOnly ? 1 : 2);
    const std::int64_t codedWidth = widthMbs * 16;
    const std::int64_t codedHeight = heightMbs * 16;
    const std::int64_t width = codedWidth - cropUnitX * (crop[0] + crop[1]);
    const std::int64_t height = codedHeight - cropUnitY * (crop[2] + crop[3]);
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    sps.codedWidth = static_cast<int>(codedWidth);
    sps.codedHeight = static_cast<int>(codedHeight);
    sps.width = static_cast<int>(width);
    sps.height = static_cast<int>(height);
    return sps;
}

std::optional<PictureParameterSet> parsePictureParameterSet(std::span<const std::uint8_t> nal,
                                                            std::span<const SequenceParameterSet> known) {
    if (!validHeader(nal, NalType::pps)) {
        return std::nullopt;
    }
    const auto rbsp = rbspOf(nal);
    BitReader reader(rbsp);
    PictureParameterSet pps;
    pps.id = static_cast<int>(reader.ueAtMost(255));
    pps.spsId = static_cast<int>(reader.ueAtMost(31));
    if (!reader.ok()) {
        return std::nullopt;
    }
    // The last SPS with that id wins, as it would in a decoder fed the sets in order.
    const SequenceParameterSet* sps = nullptr;
    for (const auto& candidate : known) {
        if (candidate.id == pps.spsId) {
            sps = &candidate;
        }
    }
    if (sps == nullptr) {
        return std::nullopt;
    }
    reader.bit(); // entropy_coding_mode_flag
    reader.bit(); // bottom_field_pic_order_in_frame_present_flag
    const auto sliceGroupsMinus1 = reader.ueAtMost(7);
    if (sliceGroupsMinus1 > 0) {
        const auto mapType = reader.ueAtMost(6);
        const std::int64_t mapUnits =
            std::int64_t{sps->codedWidth / 16} * (sps->codedHeight / 16) / (sps->frameMbsOnly ? 1 : 2);
        if (mapType == 0) {
            // reader.ok() also ends the loop when the count itself could not be read.
            for (std::uint32_t group = 0; group <= sliceGroupsMinus1 && reader.ok(); ++group) {
                reader.ue(); // run_length_minus1
            }
        } else if (mapType == 2) {
            for (std::uint32_t group = 0; group < sliceGroupsMinus1 && reader.ok(); ++group) {
                reader.ue(); // top_left
                reader.ue(); // bottom_right
            }
        } else if (mapType >= 3 && mapType <= 5) {
            reader.bit(); // slice_group_change_direction_flag
            reader.ue();  // slice_group_change_rate_minus1
        } else if (mapType == 6) {
            const std::int64_t picSize = std::int64_t{reader.ue()} + 1;
            if (picSize != mapUnits) {
                reader.fail();
            }
            int idBits = 0;
            while ((1U << idBits) < sliceGroupsMinus1 + 1) {
                ++idBits;
            }
            for (std::int64_t i = 0; i < picSize && reader.ok(); ++i) {
                reader.bits(idBits);
            }
        }
    }
    reader.ueAtMost(31);      // num_ref_idx_l0_default_active_minus1
    reader.ueAtMost(31);      // num_ref_idx_l1_default_active_minus1
    reader.bit();             // weighted_pred_flag
    if (reader.bits(2) > 2) { // weighted_bipred_idc
        reader.fail();
    }
    reader.seWithin(-26 - 6 * (sps->bitDepthLuma - 8), 25); // pic_init_qp_minus26
    reader.seWithin(-26, 25);                               // pic_init_qs_minus26
    reader.seWithin(-12, 12);                               // chroma_qp_index_offset
    reader.bit();                                           // deblocking_filter_control_present_flag
    reader.bit();                                           // constrained_intra_pred_flag
    reader.bit();                                           // redundant_pic_cnt_present_flag
    if (reader.moreRbspData()) {
        const bool transform8x8 = reader.bit() != 0;
        if (reader.bit() != 0) { // pic_scaling_matrix_present_flag
            const int eightByEight = transform8x8 ? (sps->chromaFormatIdc != 3 ? 2 : 6) : 0;
            skipScalingLists(reader, 6 + eightByEight);
        }
        reader.seWithin(-12, 12); // second_chroma_qp_index_offset
    }
    if (!reader.ok()) {
        return std::nullopt;
    }
    return pps;
}

} // namespace orvane::video
