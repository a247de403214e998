#include "host/dashboard/page.h"

namespace orvane::dashboard {

std::string_view pageName(Page page) {
    switch (page) {
    case Page::home:
        return "ホーム";
    case Page::setup:
        return "セットアップ";
    case Page::log:
        return "記録";
    }
    return {};
}

std::optional<Page> pageFromName(std::string_view name) {
    for (auto page : kAllPages) {
        if (pageName(page) == name) {
            return page;
        }
    }
    return std::nullopt;
}

} // namespace orvane::dashboard
