#pragma once
// Writes a BGRA picture as an RGBA PNG (stored deflate blocks: large files, no dependency).

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::tools {

bool writePng(const std::string& path, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
              std::size_t stride);

} // namespace orvane::tools
