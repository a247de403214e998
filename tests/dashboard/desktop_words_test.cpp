// The dashboard speaks of a Linux desktop: this computer, the file manager, the key file. Every
// text a page shows (labels, buttons, accessible names) is read from the real widgets in the
// states that change them, and none names a macOS product or key, except where it quotes the
// tablet app's own button, which reads 「このMacに接続」 whatever computer it connects to.

#include "dashboard_fixture.h"

#include "host/dashboard/dashboard.h"
#include "host/dashboard/setup_page.h"
#include "host/status/status_texts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

namespace orvane::dashboard {
namespace {

using status::StepState;
const std::string kLink =
    "pellix://pair?host=studio-pc.local&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Everything a user can read or hear on the widget and its children.
QStringList shownTexts(QWidget& root) {
    QStringList texts;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (auto* widget : widgets) {
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            texts << label->text();
        }
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            texts << button->text();
        }
        texts << widget->accessibleName() << widget->toolTip();
    }
    texts.removeAll(QString());
    return texts;
}

class DesktopWordsTest : public test::DashboardFixture {};

TEST_F(DesktopWordsTest, SetupPageNamesThisComputer) {
    model->pairingURL.set(kLink);
    Dashboard view(model, Page::setup);
    view.resize(720, 700);
    view.show();
    settle();
    for (const int scale : {1, 2}) {
        picture(view, scale, "words-setup-paired");
    }
    EXPECT_TRUE(shownTexts(view).contains("iPadをこのコンピューターにつなぐ"));
    auto* instructions = view.findChild<QLabel*>("pairingInstructions");
    ASSERT_NE(instructions, nullptr);
    EXPECT_EQ(
        instructions->text(),
        "iPadにOrvaneを入れ、このコンピューターと同じWi-Fiにつなぎます。iPadのOrvaneで「カメラでQRコードを読み取る」"
        "を押し、背面カメラをコードに向けて「このMacに接続」を選んでください。");
    EXPECT_EQ(view.setupPage()->qrCode()->parentWidget()->accessibleName(), "このコンピューター専用のペアリングコード");
}

TEST_F(DesktopWordsTest, LogPageOffersTheFileManager) {
    Dashboard view(model, Page::log);
    view.resize(720, 700);
    view.show();
    settle();
    for (const int scale : {1, 2}) {
        picture(view, scale, "words-log");
    }
    EXPECT_EQ(view.revealButton()->text(), "ファイルマネージャーで表示");
    EXPECT_FALSE(view.revealButton()->isHidden());
}

TEST_F(DesktopWordsTest, CameraAdviceQuitsTheBrowserWithoutAMacKey) {
    status::StatusInput state;
    EXPECT_EQ(status::cameraDetail(state),
              "Meet・Zoomのカメラで「Orvane (iPad)」を選びます。一覧に無いときはブラウザを終了して開き直します");
}

struct WordsCase {
    const char* name;
    // Arranges the model, through the receiver where the status texts follow.
    std::function<void(Receiver&, ReceiverModel&)> set;
};

TEST_F(DesktopWordsTest, NoPageNamesAMacProductOrKey) {
    const WordsCase cases[] =
        {
            {"at launch", [](Receiver&, ReceiverModel&) {}},
            {"approval and relaunch",
             [](Receiver&, ReceiverModel& m) {
        m.extensionState.set(StepState::action);
        m.needsRelaunch.set(true);
             }},
            {"activation failed",
             [](Receiver& r, ReceiverModel&) {
        r.start();
        r.activationFailed("orvane-camera のカメラが10秒以内に現れませんでした");
             }},
                    {"relaunch",
                     [](Receiver&, ReceiverModel& m) {
        m.extensionState.set(StepState::done);
        m.needsRelaunch.set(true);
                     }},
        {"paired, camera advice",
         [](Receiver& r, ReceiverModel& m) {
        m.extensionState.set(StepState::done);
        m.pairingURL.set(kLink);
        r.refreshStatus(std::nullopt);
         }},
        {"everything on",
         [](Receiver& r, ReceiverModel& m) {
        m.extensionState.set(StepState::done);
        m.pairingURL.set(kLink);
        m.iPadConnected.set(true);
        m.cameraInUse.set(true);
        m.cameraLive.set(true);
        r.refreshStatus(30);
         }},
        };
    const QStringList forbidden{"Mac", "Finder", "⌘", "キーチェーン", "keychain"};
    for (const auto& c : cases) {
        SetUp();
        c.set(*receiver, *model);
        for (auto page : kAllPages) {
            Dashboard view(model, page);
            settle();
            for (QString text : shownTexts(view)) {
                text.remove("「このMacに接続」");
                for (const QString& word : forbidden) {
                    EXPECT_FALSE(text.contains(word, Qt::CaseInsensitive))
                        << c.name << ", page " << pageName(page) << ": " << text.toStdString();
                }
            }
        }
        TearDown();
    }
}

} // namespace
} // namespace orvane::dashboard
