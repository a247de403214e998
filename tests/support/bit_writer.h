#pragma once
// H.264 syntax written bit by bit, for tests and test tools that make parameter sets by hand.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::test {

// Writes H.264 syntax elements and finishes with the stop bit and emulation prevention.
class BitWriter {
public:
    BitWriter& u(int count, std::uint32_t value) {
        for (int i = count - 1; i >= 0; --i) {
            bits_.push_back(((value >> i) & 1U) != 0);
        }
        return *this;
    }
    BitWriter& ue(std::uint32_t value) {
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1) {
            ++length;
        }
        u(length, 0);
        for (int i = length; i >= 0; --i) {
            bits_.push_back(((code >> i) & 1U) != 0);
        }
        return *this;
    }
    BitWriter& se(std::int32_t value) {
        return ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * value));
    }

    // A NAL unit: header byte, payload with stop bit, 0x03 inserted after two zero bytes.
    [[nodiscard]] std::vector<std::uint8_t> nal(std::uint8_t header, bool stopBit = true) const {
        auto bits = bits_;
        if (stopBit) {
            bits.push_back(true);
        }
        while (bits.size() % 8 != 0) {
            bits.push_back(false);
        }
        std::vector<std::uint8_t> out{header};
        int zeros = 0;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t byte = 0;
            for (std::size_t b = 0; b < 8; ++b) {
                byte = static_cast<std::uint8_t>((byte << 1) | (bits[i + b] ? 1 : 0));
            }
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

} // namespace orvane::test
