#pragma once
// The log page: the tail of the log file, refreshed every two seconds while shown.

#include <QWidget>

#include <string>

class QPlainTextEdit;
class QTimer;

namespace orvane::dashboard {

class LogPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 2000;
    explicit LogPage(QWidget* parent = nullptr);

    void refreshLog();
    [[nodiscard]] const std::string& text() const { return text_; }
    // How many times the shown text was replaced (an unchanged file replaces nothing).
    [[nodiscard]] int redraws() const { return redraws_; }
    [[nodiscard]] QPlainTextEdit* view() const { return view_; }

    static QString placeholder() { return "まだ記録がありません"; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string text_;
    int redraws_ = 0;
    bool shownOnce_ = false;
    QPlainTextEdit* view_;
    QTimer* tick_;
};

} // namespace orvane::dashboard
