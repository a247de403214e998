#pragma once
// The window content: a segmented page picker ("表示") at the top and one page below it. Every
// change announced by the receiver's model redraws the shown page; the page selection belongs to this
// dashboard alone, so each window keeps its own.

#include "host/dashboard/coalesced_refresh.h"
#include "host/dashboard/page.h"
#include "host/receiver/receiver_model.h"

#include <QWidget>

#include <memory>

class QAbstractButton;
class QButtonGroup;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvane::dashboard {

class HomePage;
class SetupPage;
class LogPage;

class Dashboard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 560;
    static constexpr int kMinimumHeight = 480;

    Dashboard(std::shared_ptr<ReceiverModel> model, Page page, QWidget* parent = nullptr);
    ~Dashboard() override;

    void setPage(Page page);
    [[nodiscard]] Page page() const { return page_; }

    // The page on show (exactly one of these is non-null).
    [[nodiscard]] HomePage* homePage() const { return home_; }
    [[nodiscard]] SetupPage* setupPage() const { return setup_; }
    [[nodiscard]] LogPage* logPage() const { return log_; }
    [[nodiscard]] QAbstractButton* pickerButton(Page page) const;
    [[nodiscard]] QPushButton* revealButton() const { return reveal_; }

    // Redraws the shown page from the model now (normally queued after each change).
    void refresh();

private:
    void showPage(Page page);

    std::shared_ptr<ReceiverModel> model_;
    Page page_;
    QButtonGroup* picker_;
    QPushButton* reveal_;
    QVBoxLayout* content_;
    QWidget* current_ = nullptr;
    HomePage* home_ = nullptr;
    SetupPage* setup_ = nullptr;
    LogPage* log_ = nullptr;
    // Declared last, so it is gone before anything its refresh reads.
    std::unique_ptr<CoalescedRefresh> refresher_;
};

} // namespace orvane::dashboard
