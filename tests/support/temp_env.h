#pragma once
// A private temporary home for one test process: HOME and the XDG folders point inside it, so
// the log file, defaults, secrets and runtime sockets never touch the user's own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace orvane::test {

inline std::filesystem::path makeTempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// Points HOME and XDG_* at a fresh folder. Call before anything resolves those paths (the log
// file's location is fixed on first use).
inline std::filesystem::path usePrivateHome(const std::string& prefix = "orvane-test-") {
    const auto root = makeTempDir(prefix);
    const std::pair<const char*, const char*> dirs[] = {{"HOME", "home"},
                                                        {"XDG_STATE_HOME", "state"},
                                                        {"XDG_CONFIG_HOME", "config"},
                                                        {"XDG_DATA_HOME", "data"},
                                                        {"XDG_RUNTIME_DIR", "run"}};
    for (const auto& [name, sub] : dirs) {
        const auto path = root / sub;
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        ::setenv(name, path.c_str(), 1);
    }
    return root;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace orvane::test
