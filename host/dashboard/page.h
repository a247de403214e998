#pragma once
// The three pages of the dashboard; a page's raw value is its visible name.

#include <array>
#include <optional>
#include <string_view>

namespace orvane::dashboard {

enum class Page { home, setup, log };

inline constexpr std::array<Page, 3> kAllPages{Page::home, Page::setup, Page::log};

// "ホーム", "セットアップ", "記録".
std::string_view pageName(Page page);

// The page whose name is exactly `name`; nothing for any other text.
std::optional<Page> pageFromName(std::string_view name);

} // namespace orvane::dashboard
