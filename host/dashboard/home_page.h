#pragma once
// The Home page: status row with the live preview, the three device rows, and usage.

#include "host/dashboard/symbols.h"
#include "host/receiver/receiver_model.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>

class QComboBox;
class QLabel;
class QPushButton;

namespace orvane::dashboard {

// The framing setting's choices, in the order offered.
struct FramingChoice {
    video::FramingMode mode;
    std::string_view label;
};
inline constexpr FramingChoice kFramingChoices[] = {
    {video::FramingMode::automatic, "自動（横長は切り抜き、縦長は全体）"},
    {video::FramingMode::fill, "画面いっぱい（中央を切り抜き）"},
    {video::FramingMode::whole, "全体を表示（黒い帯あり）"},
};

class CameraPreview;
class StatTile;
class UsageChart;

// A row of a device: icon and title on the leading side, a coloured dot and a text trailing.
class DeviceRow : public QWidget {
    Q_OBJECT
public:
    explicit DeviceRow(Symbol symbol, QWidget* parent = nullptr);
    void set(const QString& title, bool flag, const QString& value);
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString value() const;
    [[nodiscard]] bool flag() const { return flag_; }

private:
    QLabel* title_;
    QWidget* dot_;
    QLabel* value_;
    bool flag_ = false;
};

class HomePage : public QWidget {
    Q_OBJECT
public:
    HomePage(std::shared_ptr<ReceiverModel> model, std::function<void()> openSetup, QWidget* parent = nullptr);

    // Reads the model again.
    void refresh();

    [[nodiscard]] CameraPreview* preview() const { return preview_; }
    [[nodiscard]] QLabel* headline() const { return headline_; }
    [[nodiscard]] QLabel* summary() const { return summary_; }
    // Hidden when homeAction gives none.
    [[nodiscard]] QPushButton* actionButton() const { return action_; }
    [[nodiscard]] DeviceRow* iPadRow() const { return iPadRow_; }
    [[nodiscard]] DeviceRow* cameraRow() const { return cameraRow_; }
    [[nodiscard]] DeviceRow* microphoneRow() const { return microphoneRow_; }
    [[nodiscard]] QComboBox* framingChoice() const { return framing_; }
    [[nodiscard]] StatTile* tile(int index) const { return tiles_[index]; }
    [[nodiscard]] UsageChart* chart() const { return chart_; }

private:
    std::shared_ptr<ReceiverModel> model_;
    CameraPreview* preview_;
    QLabel* headline_;
    QLabel* summary_;
    QPushButton* action_;
    QWidget* actionRow_;
    DeviceRow* iPadRow_;
    DeviceRow* cameraRow_;
    DeviceRow* microphoneRow_;
    QComboBox* framing_;
    StatTile* tiles_[4];
    UsageChart* chart_;
};

} // namespace orvane::dashboard
