#pragma once
// The Setup page: the step rows of the one-time setup, the pairing QR code, the meeting steps
// (the camera and, for apps that read V4L2 devices, the optional loopback module).

#include "host/receiver/receiver_model.h"
#include "host/status/loopback_module.h"
#include "host/status/step_state.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;

namespace orvane::dashboard {

// Draws the QR code of a text, scaled to the widget without smoothing; nothing when the text
// makes no code. The image is made anew at each paint.
class QRCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QRCodeView(QWidget* parent = nullptr);
    void setText(const QString& text);
    [[nodiscard]] QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

class StepRow : public QWidget {
    Q_OBJECT
public:
    explicit StepRow(QWidget* parent = nullptr);
    // `accessory` replaces the previous one (the row takes ownership); nullptr: none.
    void set(status::StepState state, const QString& title, const QString& detail, QWidget* accessory = nullptr);

    [[nodiscard]] status::StepState state() const { return state_; }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString detail() const;
    [[nodiscard]] QWidget* accessory() const { return accessory_; }
    // A third line under the detail for what went wrong; hidden while empty.
    void setNote(const QString& note);
    [[nodiscard]] QString note() const;
    [[nodiscard]] bool noteShown() const;

private:
    status::StepState state_ = status::StepState::waiting;
    QLabel* icon_;
    QLabel* title_;
    QLabel* detail_;
    QLabel* note_;
    QWidget* accessory_ = nullptr;
    QWidget* accessorySlot_;
};

// What the V4L2 step reads and runs. The defaults read this system's module files and run
// orvane-v4l2-setup through pkexec; the tests and the snapshot mode replace them.
struct LoopbackStepServices {
    std::function<status::LoopbackModuleState()> readState;
    // The helper's command before its verbs ("load" and, to keep it, "--persist").
    QString program;
    QStringList arguments;
};
[[nodiscard]] LoopbackStepServices systemLoopbackStepServices();
// For every Setup page made after the call.
void setLoopbackStepServices(LoopbackStepServices services);

class SetupPage : public QWidget {
    Q_OBJECT
public:
    explicit SetupPage(std::shared_ptr<ReceiverModel> model, QWidget* parent = nullptr);
    void refresh();

    [[nodiscard]] StepRow* extensionRow() const { return extensionRow_; }
    // Apps that read V4L2 devices: the v4l2loopback module's state and the helper's button.
    [[nodiscard]] StepRow* loopbackRow() const { return loopbackRow_; }
    [[nodiscard]] QPushButton* loopbackButton() const { return loopbackButton_; }
    [[nodiscard]] QCheckBox* loopbackPersist() const { return loopbackPersist_; }
    [[nodiscard]] bool loopbackHelperRunning() const { return helperRunning_; }
    [[nodiscard]] StepRow* iPadRow() const { return iPadRow_; }
    [[nodiscard]] StepRow* cameraRow() const { return cameraRow_; }
    // Shown while pairingURL is set.
    [[nodiscard]] QWidget* pairingBlock() const { return pairingBlock_; }
    [[nodiscard]] QRCodeView* qrCode() const { return qrCode_; }
    // pairingStatus, shown while there is no link.
    [[nodiscard]] QLabel* pairingStatus() const { return pairingStatus_; }
    // The sender page's section with its code (senderURL), shown while the page is served.
    [[nodiscard]] QWidget* senderSection() const { return senderSection_; }
    [[nodiscard]] QRCodeView* senderCode() const { return senderCode_; }

private:
    void refreshLoopback();
    void runLoopbackHelper();
    void loopbackHelperEnded(int exitStatus, bool persisted);

    std::shared_ptr<ReceiverModel> model_;
    LoopbackStepServices loopback_;
    StepRow* extensionRow_;
    StepRow* loopbackRow_;
    StepRow* iPadRow_;
    StepRow* cameraRow_;
    QWidget* pairingBlock_;
    QRCodeView* qrCode_;
    QLabel* pairingStatus_;
    QWidget* senderSection_;
    QWidget* senderBlock_;
    QRCodeView* senderCode_;
    // What the extension row's accessory currently is, so a redraw keeps the same button.
    int extensionAccessory_ = -1;
    // The V4L2 row's accessory (check box and button), made once and shown while it has a use.
    QWidget* loopbackAccessory_ = nullptr;
    QPushButton* loopbackButton_ = nullptr;
    QCheckBox* loopbackPersist_ = nullptr;
    bool helperRunning_ = false;
    // What the helper's last run left to say; cleared when the next run starts.
    QString loopbackProblem_;
};

} // namespace orvane::dashboard
