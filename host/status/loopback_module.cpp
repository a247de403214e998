/*
 * Finds out from files whether the loopback module is installed, loaded and hiding its output
 * side, and words the result for a setup step. A loaded module is looked up under sys/module, an
 * installed one in the kernel's module tree, both below files.root. LoopbackModuleProbe asks for
 * the loaded module first and remembers only its answer from modules.dep between reads. The rest
 * sorts published output problems by the output they name and turns the helper's exit status into
 * a message, where an empty string means there is nothing to show.
 */
#include "host/status/loopback_module.h"

#include <sys/utsname.h>

#include <array>
#include <fstream>
#include <utility>
#include <vector>
#include <system_error>

namespace orvane::status {

namespace {

// The parts after root have no leading slash; with one, operator/ would discard files.root.
std::filesystem::path sysModule(const LoopbackModuleFiles& files) {
    return files.root / "sys/module" / std::string(kLoopbackModule);
}

// The first line of a small file, or nothing.
std::optional<std::string> firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    // An unreadable file and an empty one both give nothing, while a file with just a newline
    // gives an empty string.
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

// The result is a view into `text`, which must outlive it. For " 12\n" the first kept index is 1
// and the last is 2, so 2 - 1 + 1 = 2 characters remain: "12".
std::string_view trimmed(std::string_view text) {
    const auto blank = " \t\r\n";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::filesystem::path moduleTree(const LoopbackModuleFiles& files) {
    std::string release = files.kernelRelease;
    // An empty kernelRelease stands for the running kernel. Should uname fail as well, the path
    // ends at lib/modules with no release below it.
    if (release.empty()) {
        utsname name{};
        if (::uname(&name) == 0) {
            release = name.release;
        }
    }
    return files.root / "lib/modules" / release;
}

// Where module packages put it: DKMS (Debian's v4l2loopback-dkms: updates/dkms), other
// out-of-tree builds, and a kernel built with it. A handful of stats.
bool moduleFileAtKnownPlace(const std::filesystem::path& tree) {
    static constexpr std::array<std::string_view, 4> places{"updates/dkms", "updates", "extra",
                                                            "kernel/drivers/media/v4l2-core"};
    // With four places this makes at most 16 paths, such as updates/dkms/v4l2loopback.ko.zst.
    static constexpr std::array<std::string_view, 4> suffixes{"", ".xz", ".zst", ".gz"};
    std::error_code ec;
    for (auto place : places) {
        for (auto suffix : suffixes) {
            const auto file = tree / place / (std::string(kLoopbackModule) + ".ko" + std::string(suffix));
            // The error_code overload makes a missing or unreadable path count as absent instead
            // of throwing.
            if (std::filesystem::is_regular_file(file, ec)) {
                return true;
            }
        }
    }
    return false;
}

// Anywhere else depmod has seen it: a line of modules.dep whose module path ends in
// "/v4l2loopback.ko" (with or without a compression suffix).
bool listedInModulesDep(const std::filesystem::path& dep) {
    std::ifstream in(dep);
    const std::string name = "/" + std::string(kLoopbackModule) + ".ko";
    std::string line;
    while (std::getline(in, line)) {
        // A line reads "module path: modules it needs". Only the part before the colon is
        // searched, so a module that merely depends on this one does not match.
        const auto colon = line.find(':');
        const std::string_view path = std::string_view(line).substr(0, colon);
        const auto at = path.rfind(name);
        if (at == std::string_view::npos) {
            continue;
        }
        // "extra/v4l2loopback.ko.zst" leaves ".zst" and matches; "extra/v4l2loopback.ko.old"
        // leaves ".old" and does not. The slash at the front of `name` rules out modules whose
        // names only end the same way.
        const auto rest = path.substr(at + name.size());
        if (rest.empty() || rest == ".xz" || rest == ".zst" || rest == ".gz") {
            return true;
        }
    }
    return false;
}

} // namespace

// The parameter holds one value per device, separated by commas, and the first decides: "Y,N,N" is
// on, "N,Y" is off. Without a comma the whole text is taken.
bool exclusiveCapsOn(std::string_view parameter) {
    const auto first = trimmed(parameter.substr(0, parameter.find(',')));
    return first == "Y" || first == "y" || first == "1";
}

bool loopbackModuleLoaded(const LoopbackModuleFiles& files) {
    std::error_code ec;
    return std::filesystem::is_directory(sysModule(files), ec);
}

bool loopbackExclusiveCaps(const LoopbackModuleFiles& files) {
    // Modules too old to have the parameter cannot hide the device from apps either.
    const auto text = firstLine(sysModule(files) / "parameters/exclusive_caps");
    return text && exclusiveCapsOn(*text);
}

// Nothing means the count is unknown, which a caller must keep apart from 0 users.
std::optional<long> loopbackModuleUsers(const LoopbackModuleFiles& files) {
    const auto text = firstLine(sysModule(files) / "refcnt");
    if (!text) {
        return std::nullopt;
    }
    const std::string digits(trimmed(*text));
    // Checked before std::stol, which throws on text without digits or out of range. Nine digits,
    // at most 999999999, fit even a 32-bit long; a sign is refused, so "-1" gives nothing.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
        return std::nullopt;
    }
    return std::stol(digits);
}

LoopbackModuleState readLoopbackModuleState(const LoopbackModuleFiles& files) {
    // A probe made for one read starts without a remembered answer; a caller that reads repeatedly
    // saves scans of modules.dep by keeping its own.
    return LoopbackModuleProbe(files).read();
}

LoopbackModuleProbe::LoopbackModuleProbe(LoopbackModuleFiles files) : files_(std::move(files)) {}

LoopbackModuleState LoopbackModuleProbe::read() {
    // Asked first because a loaded module settles the matter, whatever lies on the disk, and
    // spares the search there.
    if (loopbackModuleLoaded(files_)) {
        return loopbackExclusiveCaps(files_) ? LoopbackModuleState::ready : LoopbackModuleState::withoutExclusiveCaps;
    }
    return installed() ? LoopbackModuleState::notLoaded : LoopbackModuleState::notInstalled;
}

bool LoopbackModuleProbe::installed() {
    const auto tree = moduleTree(files_);
    // A few stats are cheaper than reading modules.dep, which is consulted only when they find
    // nothing.
    if (moduleFileAtKnownPlace(tree)) {
        return true;
    }
    const auto dep = tree / "modules.dep";
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(dep, ec);
    if (ec) {
        // The remembered answer belonged to a file that can no longer be examined, so it must not
        // be used again.
        depCache_.reset();
        return false;
    }
    const auto size = std::filesystem::file_size(dep, ec);
    if (ec) {
        depCache_.reset();
        return false;
    }
    // Time and size stand for the content, and a change in either causes a new scan. Both were
    // taken before the scan, so a file rewritten meanwhile differs from the stored values at the
    // next call.
    if (!depCache_ || depCache_->written != written || depCache_->size != size) {
        depCache_ = DepCache{written, size, listedInModulesDep(dep)};
    }
    return depCache_->listed;
}

std::string loopbackOptions() {
    // The quotes are part of the options, so a label with spaces stays one value.
    return "devices=1 exclusive_caps=1 card_label=\"" + std::string(kLoopbackCardLabel) + "\"";
}

StepState loopbackStepState(LoopbackModuleState state, bool pipeWireCameraRuns) {
    if (state == LoopbackModuleState::ready) {
        return StepState::done;
    }
    // With the PipeWire camera running there is already one camera to use, so the missing module
    // is not pressing; without it the user has to act.
    return pipeWireCameraRuns ? StepState::waiting : StepState::action;
}

namespace {

// The lines of the published problems, each with the output it names.
std::vector<std::pair<std::string_view, std::string_view>> problemLines(std::string_view problems) {
    // The pairs are views into `problems`, so that text must outlive them.
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    while (!problems.empty()) {
        const auto end = problems.find('\n');
        const auto line = problems.substr(0, end);
        // A last line without a newline empties the rest, which ends the loop.
        problems = end == std::string_view::npos ? std::string_view() : problems.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        // "V4L2: busy" yields the output "V4L2" with the whole line, prefix included. A line
        // without ": " gets an empty output name, so no filter below catches it.
        const auto colon = line.find(": ");
        lines.emplace_back(colon == std::string_view::npos ? std::string_view() : line.substr(0, colon), line);
    }
    return lines;
}

} // namespace

// Judged by the absence of a reported problem: an empty text gives true.
bool pipeWireCameraRuns(std::string_view outputProblems) {
    for (const auto& [output, line] : problemLines(outputProblems)) {
        if (output == "PipeWire") {
            return false;
        }
    }
    return true;
}

std::string cameraStepProblems(std::string_view outputProblems, LoopbackModuleState state) {
    std::string shown;
    for (const auto& [output, line] : problemLines(outputProblems)) {
        // Until the module is ready the step's own text says what is lacking, so a V4L2 line would
        // only repeat it. While it is not loaded, "V4L2: a" and "PipeWire: b" leave just the
        // second.
        if (output == "V4L2" && state != LoopbackModuleState::ready) {
            continue;
        }
        if (!shown.empty()) {
            shown += '\n';
        }
        shown += line;
    }
    return shown;
}

std::string loopbackStepTitle() {
    return "ほかのアプリ用のカメラ（V4L2）";
}

std::string loopbackStepDetail(LoopbackModuleState state) {
    const std::string label(kLoopbackCardLabel);
    switch (state) {
    case LoopbackModuleState::notInstalled:
        return "Zoom・ブラウザ・OBSで使うには、端末で " + std::string(kLoopbackInstallCommand) + " を実行してください";
    case LoopbackModuleState::notLoaded:
        return "v4l2loopbackを読み込むと、Zoom・ブラウザ・OBSのカメラに「" + label + "」が出ます";
    case LoopbackModuleState::withoutExclusiveCaps:
        return "v4l2loopbackがexclusive_caps="
               "1なしで読み込まれています。読み込み直すと、Zoom・ブラウザ・OBSのカメラに「" +
               label + "」が出ます";
    case LoopbackModuleState::ready:
        return "Zoom・ブラウザ・OBSのカメラで「" + label + "」を選べます";
    }
    // The switch has no default, which lets the compiler warn about a state without a text; this
    // return serves values outside the enum.
    return {};
}

std::string loopbackButtonTitle(LoopbackModuleState state) {
    switch (state) {
    case LoopbackModuleState::notLoaded:
        return "読み込む";
    case LoopbackModuleState::withoutExclusiveCaps:
        return "読み込み直す";
    case LoopbackModuleState::notInstalled:
    case LoopbackModuleState::ready:
        // An empty title means no button: without the module installed there is nothing to load,
        // and when it is ready nothing is left to do.
        break;
    }
    return {};
}

std::string loopbackPersistTitle() {
    return "再起動後も使う";
}

std::string loopbackHelperProblem(int exitStatus, bool persisted) {
    // A dismissed request is the user's own choice, so it gives no message, just like success.
    if (exitStatus == helper_exit::ok || exitStatus == helper_exit::dismissed) {
        return {};
    }
    // `persisted` decides the advice: with the settings saved a restart is enough, otherwise the
    // user must first choose the option, named here through loopbackPersistTitle so that both
    // texts agree.
    if (exitStatus == helper_exit::busy) {
        // Some process holds a loopback device open (orvane-camera itself does while it writes
        // into a device without exclusive_caps): only a restart loads the module anew.
        return persisted
                   ? "v4l2loopbackが使用中のため読み込み直せませんでした。設定は保存したので、再起動すると使えます"
                   : "v4l2loopbackが使用中のため読み込み直せませんでした。「" + loopbackPersistTitle() +
                         "」を選んでもう一度押し、再起動してください";
    }
    switch (exitStatus) {
    case helper_exit::loadFailed:
        return "読み込めませんでした（modprobe が v4l2loopback を読み込めませんでした）。端末で " +
               std::string(kLoopbackInstallCommand) + " を実行して入れ直してください";
    case helper_exit::configFailed:
        return "読み込めませんでした（再起動後も使うための設定を /etc/modprobe.d と /etc/modules-load.d "
               "に書けませんでした）";
    case helper_exit::notAuthorized:
        return "読み込めませんでした（管理者として " + std::string(kLoopbackHelperName) + " を実行できませんでした）";
    // Codes without a text of their own are shown as numbers, so that a user's report still tells
    // them apart.
    default:
        return "読み込めませんでした（終了コード " + std::to_string(exitStatus) + "）";
    }
}

// Separate from loopbackHelperProblem because a helper that never started has no exit status to
// explain.
std::string loopbackHelperNotStarted() {
    return "読み込めませんでした（pkexecを起動できません）";
}

} // namespace orvane::status
