#include "host/dashboard/log_text.h"

#include "platform/log/log_file.h"

#include <QString>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

namespace orvane::dashboard {

namespace {

bool digits(const std::string& text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// An internet date-time: yyyy-MM-ddTHH:mm:ss, optional fraction, then Z or ±hh:mm.
std::optional<std::time_t> parseInternetDateTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        if (at == start) {
            return std::nullopt;
        }
    }
    long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-') && at + 6 == text.size() &&
               text[at + 3] == ':') {
        int oh = 0, om = 0;
        if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (text[at] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    } else {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t utc = ::timegm(&fields);
    // timegm normalises 31 February into March: such a stamp is no date.
    std::tm check{};
    const std::time_t noLeap = utc - (second == 60 ? 1 : 0);
    ::gmtime_r(&noLeap, &check);
    if (check.tm_mday != day || check.tm_mon != month - 1) {
        return std::nullopt;
    }
    return utc - offset;
}

} // namespace

std::string formatLogLine(const std::string& line) {
    const auto space = line.find(' ');
    if (space == std::string::npos) {
        return line;
    }
    const auto when = parseInternetDateTime(line.substr(0, space));
    if (!when) {
        return line;
    }
    // The zone is read again each time, so a changed TZ shows at the next refresh.
    ::tzset();
    std::tm local{};
    ::localtime_r(&*when, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return stamp + line.substr(space);
}

std::optional<std::string> readLogTail(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    const std::size_t size = end < 0 ? 0 : static_cast<std::size_t>(end);
    in.clear();
    in.seekg(static_cast<std::streamoff>(size >= logTailBytes ? size - logTailBytes : 0), std::ios::beg);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Invalid sequences (a character cut by the seek) become replacement characters.
    const std::string text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();

    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto stop = text.find('\n', start);
        const auto piece = text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (stop == std::string::npos) {
            break;
        }
        start = stop + 1;
    }
    if (size > logTailBytes && !pieces.empty()) {
        pieces.erase(pieces.begin());
    }
    std::string shown;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            shown += '\n';
        }
        // The writer escapes what would break or dress up a line; a file written otherwise (an
        // older version, another program) is shown the same way.
        shown += formatLogLine(escapeLogText(pieces[i]));
    }
    return shown;
}

} // namespace orvane::dashboard
