/*
 * Keeps the start-at-login choice in a desktop file, with that file as the only state. Switching
 * on builds the entry's text, with the program path quoted for its Exec line, and saves it as a
 * whole; switching off removes the file. The query reads the same path back, so an entry that
 * another program changed or deleted counts as it now stands.
 */
#include "host/app/autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace orvane::app {

namespace {
constexpr const char* kEntryName = "orvane.desktop";
} // namespace

std::filesystem::path autostartEntryPath() {
    // GenericConfigLocation is $XDG_CONFIG_HOME, else ~/.config.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::filesystem::path(config.toStdString()) / "autostart" / kEntryName;
}

QString execArgument(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString quoted;
    // An empty argument needs quotes, or it would vanish from the command line.
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument) {
        needsQuotes = needsQuotes || reserved.contains(c);
    }
    if (!needsQuotes) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (const QChar c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        quoted += "\"";
    }
    // Field codes start with %; a literal one is doubled. Then the string escapes of the file
    // itself, in which a backslash is written twice.
    quoted.replace("%", "%%");
    // Must come after the quoting, so that the backslashes added there are doubled too: /opt/a$b
    // ends up as "/opt/a\\$b" in the file, and a literal backslash as four.
    quoted.replace("\\", "\\\\");
    return quoted;
}

QString autostartEntry(const QString& program) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Orvane\n"
                          "Comment=Use your tablet's camera as a webcam\n"
                          "Exec=%1 --background\n"
                          "Icon=orvane\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(program));
}

bool startsAtLogin() {
    QFile entry(QString::fromStdString(autostartEntryPath().string()));
    if (!entry.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : entry.readAll().split('\n')) {
        if (line.trimmed() == "Hidden=true") {
            return false;
        }
    }
    return true;
}

bool setStartAtLogin(bool on, const QString& program) {
    const QString path = QString::fromStdString(autostartEntryPath().string());
    if (!on) {
        // An entry that is already absent counts as success.
        return !QFile::exists(path) || QFile::remove(path);
    }
    if (!QDir().mkpath(QString::fromStdString(autostartEntryPath().parent_path().string()))) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(autostartEntry(program).toUtf8());
    // Until commit() an existing entry stays as it was; a failed write above makes commit() return
    // false.
    return file.commit();
}

} // namespace orvane::app
