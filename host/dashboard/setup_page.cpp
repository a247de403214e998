#include "host/dashboard/setup_page.h"

#include "host/dashboard/desktop_actions.h"
#include "host/dashboard/form_section.h"
#include "host/dashboard/symbols.h"
#include "host/dashboard/theme.h"
#include "host/pairing/qr_image.h"
#include "host/status/status_texts.h"
#include "platform/log/log_file.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace orvane::dashboard {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
QString productName() {
    return QString::fromUtf8(status::kProductName.data(), static_cast<qsizetype>(status::kProductName.size()));
}

QLabel* secondaryLabel(const QFont& font) {
    auto* label = new QLabel;
    label->setFont(font);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colors::secondaryText());
    label->setPalette(palette);
    return label;
}

// The white rounded card that carries the code with its margin.
class QRCard final : public QWidget {
public:
    static constexpr int kCode = 148;
    static constexpr int kMargin = 12;
    explicit QRCard(QRCodeView* code) {
        setFixedSize(kCode + 2 * kMargin, kCode + 2 * kMargin);
        code->setParent(this);
        code->setGeometry(kMargin, kMargin, kCode, kCode);
        setAccessibleName("このコンピューター専用のペアリングコード");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

enum ExtensionAccessory { kNone = 0, kRetry = 1, kRelaunch = 2 };

std::optional<LoopbackStepServices>& loopbackServices() {
    static std::optional<LoopbackStepServices> services;
    return services;
}

// The installed helper, the one the polkit action names (its password is then asked once and
// kept a while); else the one built beside this program, which pkexec runs under its generic
// action.
QString loopbackHelperPath() {
    const QString name = QString::fromUtf8(status::kLoopbackHelperName.data(),
                                           static_cast<qsizetype>(status::kLoopbackHelperName.size()));
    const QString installed = QStringLiteral(ORVANE_LIBEXEC_DIR) + "/" + name;
    if (QFileInfo(installed).isExecutable()) {
        return installed;
    }
    return QCoreApplication::applicationDirPath() + "/" + name;
}

} // namespace

LoopbackStepServices systemLoopbackStepServices() {
    auto probe = std::make_shared<status::LoopbackModuleProbe>();
    return LoopbackStepServices{
        .readState = [probe] { return probe->read(); },
        .program = "pkexec",
        .arguments = {loopbackHelperPath()},
    };
}

void setLoopbackStepServices(LoopbackStepServices services) {
    loopbackServices() = std::move(services);
}

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent) {}

void QRCodeView::setText(const QString& text) {
    if (text != text_) {
        text_ = text;
        update();
    }
}

void QRCodeView::paintEvent(QPaintEvent*) {
    const auto code = pairing::makeQRImage(text_.toStdString());
    if (!code || code->width <= 0 || code->height <= 0) {
        return;
    }
    const QImage image(code->pixels.data(), code->width, code->height, code->width, QImage::Format_Grayscale8);
    QPainter painter(this);
    // Sharp module edges: no smoothing between pixels.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(rect()), image);
}

StepRow::StepRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2 + 8, 0, 2 + 8);
    row->setSpacing(10);
    icon_ = new QLabel;
    icon_->setFixedWidth(22);
    icon_->setAlignment(Qt::AlignCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title_ = new QLabel;
    title_->setFont(fonts::body());
    detail_ = secondaryLabel(fonts::callout());
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    note_ = new QLabel;
    note_->setFont(fonts::callout());
    note_->setWordWrap(true);
    note_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette notePalette = note_->palette();
    notePalette.setColor(QPalette::WindowText, colors::orange());
    note_->setPalette(notePalette);
    note_->hide();
    column->addWidget(title_);
    column->addWidget(detail_);
    column->addWidget(note_);
    accessorySlot_ = new QWidget;
    auto* slot = new QHBoxLayout(accessorySlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addLayout(column, 1);
    row->addSpacing(8);
    row->addWidget(accessorySlot_, 0, Qt::AlignVCenter);
}

void StepRow::set(status::StepState state, const QString& title, const QString& detail, QWidget* accessory) {
    state_ = state;
    Symbol symbol = Symbol::circleDotted;
    QColor color = colors::secondaryText();
    if (state == status::StepState::done) {
        symbol = Symbol::checkmarkCircleFill;
        color = colors::green();
    } else if (state == status::StepState::action) {
        symbol = Symbol::exclamationmarkCircleFill;
        color = colors::orange();
    }
    icon_->setPixmap(symbolPixmap(symbol, color, 20));
    title_->setText(title);
    detail_->setText(detail);
    if (accessory != accessory_) {
        delete accessory_;
        accessory_ = accessory;
        if (accessory_ != nullptr) {
            accessorySlot_->layout()->addWidget(accessory_);
        }
    }
    accessorySlot_->setVisible(accessory_ != nullptr);
}

QString StepRow::title() const {
    return title_->text();
}
QString StepRow::detail() const {
    return detail_->text();
}

void StepRow::setNote(const QString& note) {
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
}

QString StepRow::note() const {
    return note_->text();
}
bool StepRow::noteShown() const {
    return !note_->isHidden();
}

SetupPage::SetupPage(std::shared_ptr<ReceiverModel> model, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      loopback_(loopbackServices().value_or(systemLoopbackStepServices())) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(20, 16, 20, 20);
    page->setSpacing(18);

    auto* first = new FormSection("はじめに（1回だけ）");
    extensionRow_ = new StepRow;
    first->addRow(extensionRow_);
    page->addWidget(first);

    auto* pairingSection = new FormSection("iPadをこのコンピューターにつなぐ");
    auto* pairingRow = new QWidget;
    auto* pairingStack = new QVBoxLayout(pairingRow);
    pairingStack->setContentsMargins(0, 10, 0, 10);
    pairingBlock_ = new QWidget;
    auto* block = new QHBoxLayout(pairingBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(20);
    qrCode_ = new QRCodeView;
    block->addWidget(new QRCard(qrCode_), 0, Qt::AlignVCenter);
    // 「このMacに接続」 quotes the tablet app's own button, which says so on every computer.
    auto* instructions = new QLabel("iPadにOrvaneを入れ、このコンピューターと同じWi-"
                                    "Fiにつなぎます。iPadのOrvaneで「カメラでQRコードを読み取る」を押し、"
                                    "背面カメラをコードに向けて「このMacに接続」を選んでください。");
    instructions->setObjectName("pairingInstructions");
    instructions->setWordWrap(true);
    block->addWidget(instructions, 1, Qt::AlignVCenter);
    pairingStatus_ = secondaryLabel(fonts::body());
    pairingStatus_->setObjectName("pairingStatus");
    pairingStack->addWidget(pairingBlock_);
    pairingStack->addWidget(pairingStatus_);
    pairingSection->addRow(pairingRow);
    iPadRow_ = new StepRow;
    pairingSection->addRow(iPadRow_);
    page->addWidget(pairingSection);

    // Any phone or tablet with a current browser is a camera too: the page that orvane serves.
    auto* browserSection = new FormSection("ブラウザで使う");
    senderBlock_ = new QWidget;
    auto* senderRow = new QHBoxLayout(senderBlock_);
    senderRow->setContentsMargins(0, 10, 0, 10);
    senderRow->setSpacing(20);
    senderCode_ = new QRCodeView;
    auto* senderCard = new QRCard(senderCode_);
    senderCard->setAccessibleName("ブラウザで使うためのコード");
    senderRow->addWidget(senderCard, 0, Qt::AlignVCenter);
    auto* senderInstructions =
        new QLabel("アプリの無いスマートフォンやタブレットも、このコンピューターと同じWi-"
                   "Fiにつないでこのコードを読み取り、開いたページでカメラを許可すればカメラになります。"
                   "初めて開くとブラウザが証明書の警告を出すので、「詳細設定」から「アクセスする」"
                   "（Safariでは「詳細を表示」から「このWebサイトを閲覧」）を選んで進んでください。");
    senderInstructions->setObjectName("senderInstructions");
    senderInstructions->setWordWrap(true);
    senderRow->addWidget(senderInstructions, 1, Qt::AlignVCenter);
    browserSection->addRow(senderBlock_);
    page->addWidget(browserSection);
    senderSection_ = browserSection;

    // No Sidecar row: nothing on Linux can attach a tablet as a display of that kind, so the
    // row could only ever read "not in use". The V4L2 step sits here, not with the one-time
    // setup: PipeWire apps see the camera without it, and only apps that read V4L2 devices
    // need it.
    auto* meeting = new FormSection("会議で使う");
    cameraRow_ = new StepRow;
    loopbackRow_ = new StepRow;
    meeting->addRow(cameraRow_);
    meeting->addRow(loopbackRow_);
    auto* note = secondaryLabel(fonts::callout());
    note->setText("会議中はこのアプリを開いたままにしてください（窓は閉じてかまいません）。"
                  "iPadの小窓は表示したままにしてください。");
    note->setContentsMargins(0, 8, 0, 8);
    meeting->addRow(note);
    page->addWidget(meeting);
    page->addStretch();

    // The V4L2 row's controls never change either; they show while the helper can help.
    loopbackAccessory_ = new QWidget;
    auto* controls = new QHBoxLayout(loopbackAccessory_);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(8);
    loopbackPersist_ = new QCheckBox(qs(status::loopbackPersistTitle()));
    loopbackPersist_->setObjectName("keepLoopback");
    loopbackButton_ = new QPushButton;
    loopbackButton_->setObjectName("loadLoopback");
    controls->addWidget(loopbackPersist_);
    controls->addWidget(loopbackButton_);
    connect(loopbackButton_, &QPushButton::clicked, this, [this] { runLoopbackHelper(); });
    loopbackRow_->set(status::StepState::waiting, qs(status::loopbackStepTitle()), {}, loopbackAccessory_);

    refresh();
}

void SetupPage::refresh() {
    const ReceiverModel& r = *model_;
    const auto steps = status::stepStates(r.statusInput());

    // Only rebuild the accessory when its kind changes, so a redraw never swaps a button
    // out from under the pointer.
    int kind = kNone;
    if (r.extensionState.get() == status::StepState::action) {
        kind = kRetry;
    } else if (r.needsRelaunch.get()) {
        kind = kRelaunch;
    }
    QWidget* accessory = extensionRow_->accessory();
    if (kind != extensionAccessory_) {
        accessory = nullptr;
        if (kind == kRetry) {
            // Linux has no settings page that approves a camera: the one thing that helps after
            // a failure is to start orvane-camera again, once the detail's advice is followed.
            auto* button = new QPushButton(qs(std::string(status::retryActivationTitle())));
            button->setObjectName("retryActivation");
            connect(button, &QPushButton::clicked, this, [model = model_] { model->retryActivation(); });
            accessory = button;
        } else if (kind == kRelaunch) {
            auto* button = new QPushButton(productName() + "を開き直す");
            button->setObjectName("relaunch");
            connect(button, &QPushButton::clicked, this, [] { relaunchApp(); });
            accessory = button;
        }
        extensionAccessory_ = kind;
    }
    extensionRow_->set(steps.cameraExtension, "カメラ拡張", qs(r.extensionDetail.get()), accessory);

    const auto& url = r.pairingURL.get();
    const bool hasLink = url.has_value() && !url->empty();
    pairingBlock_->setVisible(hasLink);
    pairingStatus_->setVisible(!hasLink);
    qrCode_->setText(hasLink ? qs(*url) : QString());
    pairingStatus_->setText(qs(r.pairingStatus.get()));
    iPadRow_->set(steps.iPad, qs(status::deviceTitle(r.statusInput())), qs(r.iPadDetail.get()));

    const auto& senderURL = r.senderURL.get();
    const bool hasSenderLink = senderURL.has_value() && !senderURL->empty();
    senderSection_->setVisible(hasSenderLink);
    senderCode_->setText(hasSenderLink ? qs(*senderURL) : QString());

    cameraRow_->set(steps.cameraInMeeting, "カメラ「" + qs(r.cameraName.get()) + "」", qs(r.cameraDetail.get()));
    refreshLoopback();
}

void SetupPage::refreshLoopback() {
    // Files only (sysfs and the module tree): cheap enough for every redraw, which the meter
    // brings once a second.
    const auto state = loopback_.readState ? loopback_.readState() : status::LoopbackModuleState::notInstalled;
    if (state == status::LoopbackModuleState::ready) {
        loopbackProblem_.clear();
    }
    // Outputs of the camera that do not run, as the extension reports them, one per line; the
    // V4L2 one only where the V4L2 step below does not already say what is missing.
    const std::string& problems = model_->cameraOutputProblems.get();
    cameraRow_->setNote(qs(status::cameraStepProblems(problems, state)));
    const QString button = qs(status::loopbackButtonTitle(state));
    loopbackButton_->setText(button);
    loopbackAccessory_->setVisible(!button.isEmpty());
    loopbackButton_->setEnabled(!helperRunning_);
    loopbackPersist_->setEnabled(!helperRunning_);
    loopbackRow_->set(helperRunning_ ? status::StepState::waiting
                                     : status::loopbackStepState(state, status::pipeWireCameraRuns(problems)),
                      qs(status::loopbackStepTitle()), qs(status::loopbackStepDetail(state)), loopbackAccessory_);
    loopbackRow_->setNote(loopbackProblem_);
}

void SetupPage::runLoopbackHelper() {
    if (helperRunning_) {
        return;
    }
    const bool persisted = loopbackPersist_->isChecked();
    QStringList arguments = loopback_.arguments;
    arguments << "load";
    if (persisted) {
        arguments << "--persist";
    }
    helperRunning_ = true;
    loopbackProblem_.clear();
    refreshLoopback();

    // The process belongs to no page: leaving the page must not kill pkexec while the helper
    // works as root. It deletes itself when it ends and tells the page if that still exists.
    auto* process = new QProcess;
    QPointer<SetupPage> self(this);
    connect(process, &QProcess::finished, process, [self, process, persisted](int code, QProcess::ExitStatus how) {
        process->deleteLater();
        if (self) {
            self->loopbackHelperEnded(how == QProcess::NormalExit ? code : -1, persisted);
        }
    });
    connect(process, &QProcess::errorOccurred, process, [self, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) {
            return;
        }
        process->deleteLater();
        const std::string problem = status::loopbackHelperNotStarted();
        appendLogLine(std::string(status::loopbackStepTitle()) + "：" + problem);
        if (self) {
            self->helperRunning_ = false;
            self->loopbackProblem_ = qs(problem);
            self->refreshLoopback();
        }
    });
    // The helper's own messages are English, for terminal users: they go to our standard error
    // (the journal, or the terminal Orvane was started from), and the step says why in Japanese.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(loopback_.program, arguments);
}

void SetupPage::loopbackHelperEnded(int exitStatus, bool persisted) {
    helperRunning_ = false;
    const std::string problem = status::loopbackHelperProblem(exitStatus, persisted);
    if (!problem.empty()) {
        appendLogLine(status::loopbackStepTitle() + "：" + problem);
    }
    loopbackProblem_ = qs(problem);
    refreshLoopback();
}

} // namespace orvane::dashboard
