#pragma once
// The Setup page: the step rows of the one-time setup, the pairing QR code, the meeting steps.

#include "host/receiver/receiver.h"
#include "host/status/step_state.h"

#include <QWidget>

#include <memory>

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

private:
    status::StepState state_ = status::StepState::waiting;
    QLabel* icon_;
    QLabel* title_;
    QLabel* detail_;
    QWidget* accessory_ = nullptr;
    QWidget* accessorySlot_;
};

class SetupPage : public QWidget {
    Q_OBJECT
public:
    explicit SetupPage(std::shared_ptr<Receiver> receiver, QWidget* parent = nullptr);
    void refresh();

    [[nodiscard]] StepRow* extensionRow() const { return extensionRow_; }
    [[nodiscard]] StepRow* iPadRow() const { return iPadRow_; }
    [[nodiscard]] StepRow* cameraRow() const { return cameraRow_; }
    [[nodiscard]] StepRow* sidecarRow() const { return sidecarRow_; }
    // Shown while pairingURL is set.
    [[nodiscard]] QWidget* pairingBlock() const { return pairingBlock_; }
    [[nodiscard]] QRCodeView* qrCode() const { return qrCode_; }
    // pairingStatus, shown while there is no link.
    [[nodiscard]] QLabel* pairingStatus() const { return pairingStatus_; }

private:
    std::shared_ptr<Receiver> receiver_;
    StepRow* extensionRow_;
    StepRow* iPadRow_;
    StepRow* cameraRow_;
    StepRow* sidecarRow_;
    QWidget* pairingBlock_;
    QRCodeView* qrCode_;
    QLabel* pairingStatus_;
    // What the extension row's accessory currently is, so a redraw keeps the same button.
    int extensionAccessory_ = -1;
};

} // namespace orvane::dashboard
