#pragma once
// The sender page's files, compiled into the program (see cmake/EmbedFiles.cmake): nothing is
// installed beside it and no request is ever answered from the file system.

#include <span>
#include <string_view>

namespace orvane::web {

struct PageAsset {
    std::string_view path; // "/index.html", "/sender.js", ...
    std::string_view contentType;
    std::string_view body;
};

std::span<const PageAsset> pageAssets();

} // namespace orvane::web
