// The Home and Setup page rules, read from the real widgets on the offscreen platform.

#include "dashboard_fixture.h"

#include "host/dashboard/dashboard.h"
#include "host/dashboard/home_page.h"
#include "host/dashboard/setup_page.h"
#include "host/dashboard/usage_views.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

namespace orvane::dashboard {
namespace {

using status::StepState;
const std::string kLink =
    "pellix://pair?host=studio-pc.local&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class PagesTest : public test::DashboardFixture {};

TEST_F(PagesTest, HomeAtLaunchShowsTheInitialTexts) {
    Dashboard view(model, Page::home);
    auto* home = view.homePage();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->headline()->text(), "確認しています");
    EXPECT_EQ(home->summary()->text(), "確認しています");
    EXPECT_EQ(home->iPadRow()->value(), "未接続");
    EXPECT_EQ(home->cameraRow()->title(), "カメラ「Orvane (iPad)」");
    EXPECT_EQ(home->cameraRow()->value(), "待機中");
    EXPECT_FALSE(home->actionButton()->isHidden());
    EXPECT_EQ(home->actionButton()->text(), "セットアップを開く");
}

struct ButtonCase {
    StepState extension;
    bool relaunch;
    bool link;
    bool iPad;
    QString button; // empty: no button
};

TEST_F(PagesTest, HomeActionButtonFollowsTheSetupState) {
    const ButtonCase cases[] = {
        {StepState::waiting, false, false, false, "セットアップを開く"},
        {StepState::action, false, true, true, "セットアップを開く"},
        {StepState::done, true, true, true, "セットアップを開く"},
        {StepState::done, false, false, true, "セットアップを開く"},
        {StepState::done, false, true, false, "ペアリング用QRコードを表示"},
        {StepState::done, false, true, true, ""},
    };
    Dashboard view(model, Page::home);
    for (const auto& c : cases) {
        model->extensionState.set(c.extension);
        model->needsRelaunch.set(c.relaunch);
        model->pairingURL.set(c.link ? std::optional<std::string>(kLink) : std::nullopt);
        model->iPadConnected.set(c.iPad);
        settle();
        auto* button = view.homePage()->actionButton();
        if (c.button.isEmpty()) {
            EXPECT_TRUE(button->isHidden());
        } else {
            EXPECT_FALSE(button->isHidden()) << c.button.toStdString();
            EXPECT_EQ(button->text(), c.button);
        }
    }
}

TEST_F(PagesTest, BothHomeButtonsOpenTheSetupPage) {
    for (bool paired : {false, true}) {
        model->extensionState.set(StepState::done);
        model->pairingURL.set(paired ? std::optional<std::string>(kLink) : std::nullopt);
        Dashboard view(model, Page::home);
        settle();
        view.homePage()->actionButton()->click();
        settle();
        EXPECT_EQ(view.page(), Page::setup);
        EXPECT_NE(view.setupPage(), nullptr);
        EXPECT_TRUE(view.pickerButton(Page::setup)->isChecked());
    }
}

struct CameraRowCase {
    bool live;
    bool inUse;
    bool iPad;
    QString value;
};

TEST_F(PagesTest, CameraRowTexts) {
    const CameraRowCase cases[] = {
        {true, true, true, "映像を渡しています"},
        {true, false, false, "映像を渡しています"},
        {false, true, true, "映像を待っています"},
        {false, true, false, "待機中"},
        {false, false, true, "待機中"},
    };
    Dashboard view(model, Page::home);
    model->cameraName.set("Orvane (iPad) #2");
    for (const auto& c : cases) {
        model->cameraLive.set(c.live);
        model->cameraInUse.set(c.inUse);
        model->iPadConnected.set(c.iPad);
        settle();
        auto* row = view.homePage()->cameraRow();
        EXPECT_EQ(row->value(), c.value);
        EXPECT_EQ(row->flag(), c.live);
        EXPECT_EQ(row->title(), "カメラ「Orvane (iPad) #2」");
        EXPECT_EQ(view.homePage()->iPadRow()->value(), c.iPad ? "つながっています" : "未接続");
    }
}

// A phone's browser is named as such on both pages; the microphone row says what the computer's
// microphone is doing.
TEST_F(PagesTest, TheDeviceRowsNameThePhoneAndTellTheMicrophone) {
    Dashboard view(model, Page::home);
    model->iPadConnected.set(true);
    model->phoneConnected.set(true);
    settle();
    EXPECT_EQ(view.homePage()->iPadRow()->title(), "スマートフォン（ブラウザ）");
    {
        Dashboard setup(model, Page::setup);
        settle();
        EXPECT_EQ(setup.setupPage()->iPadRow()->title(), "スマートフォン（ブラウザ）");
    }

    const struct {
        bool phone, recording, live;
        std::string failure;
        QString value;
    } cases[] = {
        {true, false, false, "", "待機中"},
        {true, true, false, "", "アプリが録音中。スマートフォンの音を待っています"},
        {false, true, false, "", "アプリが録音中（無音）。ブラウザで開いたスマートフォンの音を使えます"},
        {true, true, true, "", "スマートフォンの音を渡しています"},
        {true, true, true, "PipeWire に接続できません", "使えません（PipeWire に接続できません）"},
    };
    for (const auto& c : cases) {
        model->phoneConnected.set(c.phone);
        model->microphoneRecording.set(c.recording);
        model->microphoneLive.set(c.live);
        model->microphoneFailure.set(c.failure);
        settle();
        EXPECT_EQ(view.homePage()->microphoneRow()->value(), c.value);
        EXPECT_EQ(view.homePage()->microphoneRow()->flag(), c.live);
    }
    // The phone's page says its link holds the picture back: the row says so while it lasts.
    model->phoneConnected.set(true);
    model->linkWeak.set(true);
    settle();
    EXPECT_EQ(view.homePage()->iPadRow()->value(), "電波が弱いため画質を下げています");
    EXPECT_TRUE(view.homePage()->iPadRow()->flag());
    model->linkWeak.set(false);
    settle();
    EXPECT_EQ(view.homePage()->iPadRow()->value(), "つながっています");

    model->phoneConnected.set(false);
    settle();
    EXPECT_EQ(view.homePage()->iPadRow()->title(), "iPad");
}

// The framing choice shows the setting and, chosen, becomes it.
TEST_F(PagesTest, TheFramingChoiceFollowsAndSetsTheSetting) {
    Dashboard view(model, Page::home);
    auto* choice = view.homePage()->framingChoice();
    ASSERT_EQ(choice->count(), 3);
    EXPECT_EQ(choice->currentText(), "自動（横長は切り抜き、縦長は全体）");
    choice->setCurrentIndex(2);
    choice->activated(2); // as a user's pick signals it
    settle();
    EXPECT_EQ(model->framingMode.get(), video::FramingMode::whole);
    model->framingMode.set(video::FramingMode::fill);
    settle();
    EXPECT_EQ(choice->currentText(), "画面いっぱい（中央を切り抜き）");
}

TEST_F(PagesTest, RedrawReadsTheValueAfterTheChangeNotice) {
    Dashboard view(model, Page::home);
    model->headline.set("カメラを送っています");
    // The notice came before the write; the queued redraw reads the new value.
    settle();
    EXPECT_EQ(view.homePage()->headline()->text(), "カメラを送っています");
}

struct AccessoryCase {
    StepState state;
    bool relaunch;
    QString accessory; // object name, empty: none
    QString text;
};

TEST_F(PagesTest, ExtensionRowAccessory) {
    const AccessoryCase cases[] = {
        {StepState::action, true, "retryActivation", "もう一度試す"},
        {StepState::action, false, "retryActivation", "もう一度試す"},
        {StepState::done, true, "relaunch", "Orvaneを開き直す"},
        {StepState::done, false, "", ""},
        {StepState::waiting, false, "", ""},
    };
    Dashboard view(model, Page::setup);
    for (const auto& c : cases) {
        model->extensionState.set(c.state);
        model->needsRelaunch.set(c.relaunch);
        settle();
        auto* row = view.setupPage()->extensionRow();
        EXPECT_EQ(row->state(), c.state);
        if (c.accessory.isEmpty()) {
            EXPECT_EQ(row->accessory(), nullptr);
        } else {
            ASSERT_NE(row->accessory(), nullptr);
            EXPECT_EQ(row->accessory()->objectName(), c.accessory);
            EXPECT_EQ(static_cast<QPushButton*>(row->accessory())->text(), c.text);
        }
    }
}

TEST_F(PagesTest, TheRetryButtonRunsTheActivationAgain) {
    int retries = 0;
    model->setActivationRetry([&] { ++retries; });
    model->extensionState.set(StepState::action);
    Dashboard view(model, Page::setup);
    settle();
    auto* button = qobject_cast<QPushButton*>(view.setupPage()->extensionRow()->accessory());
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(retries, 1);
}

// Linux has no Sidecar: neither page shows its row, its text or the display-settings button,
// even when the seam reports such a display.
TEST_F(PagesTest, NoPageShowsSidecar) {
    model->sidecarConnected.set(true);
    for (auto page : {Page::home, Page::setup}) {
        Dashboard view(model, page);
        view.resize(720, 700);
        view.show();
        settle();
        for (auto* label : view.findChildren<QLabel*>()) {
            EXPECT_FALSE(label->text().contains("Sidecar")) << label->text().toStdString();
        }
        for (auto* button : view.findChildren<QAbstractButton*>()) {
            EXPECT_NE(button->text(), "ディスプレイ設定");
        }
    }
}

TEST_F(PagesTest, QRCodeShownWithTheLinkAndReadableByAScanner) {
    Dashboard view(model, Page::setup);
    view.resize(720, 700);
    view.show();
    auto* page = view.setupPage();
    EXPECT_TRUE(page->pairingBlock()->isHidden());
    EXPECT_EQ(page->pairingStatus()->text(), "接続を準備しています");

    model->pairingURL.set(kLink);
    settle();
    EXPECT_FALSE(page->pairingBlock()->isHidden());
    EXPECT_TRUE(page->pairingStatus()->isHidden());
    auto* card = page->qrCode()->parentWidget();
    EXPECT_EQ(card->size(), QSize(172, 172));
    EXPECT_EQ(page->qrCode()->geometry(), QRect(12, 12, 148, 148));

    // What a phone would see: the card as drawn, read by zbar.
    QImage image(card->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    card->render(&image);
    const auto file = test::makeTempDir("orvane-qr-") / "card.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(file.string())});
    ASSERT_TRUE(zbar.waitForFinished(30'000));
    EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), kLink);

    model->pairingURL.set(std::nullopt);
    model->pairingStatus.set("ポート47823を使えませんでした");
    settle();
    EXPECT_TRUE(page->pairingBlock()->isHidden());
    EXPECT_FALSE(page->pairingStatus()->isHidden());
    EXPECT_EQ(page->pairingStatus()->text(), "ポート47823を使えませんでした");
}

TEST_F(PagesTest, BrowserCodeShownWhileThePageIsServedAndReadableByAScanner) {
    Dashboard view(model, Page::setup);
    view.resize(720, 700);
    view.show();
    auto* page = view.setupPage();
    EXPECT_TRUE(page->senderSection()->isHidden());

    const std::string link = "https://192.168.1.5:47824/#CO7SiI5tklCN90sFSjDsRA";
    model->senderURL.set(link);
    settle();
    EXPECT_FALSE(page->senderSection()->isHidden());
    auto* card = page->senderCode()->parentWidget();
    EXPECT_EQ(card->accessibleName(), "ブラウザで使うためのコード");
    const auto* words = page->findChild<QLabel*>("senderInstructions");
    ASSERT_NE(words, nullptr);
    EXPECT_TRUE(words->text().contains("証明書の警告"));

    QImage image(card->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::black);
    card->render(&image);
    const auto file = test::makeTempDir("orvane-qr-") / "sender.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(file.string())});
    ASSERT_TRUE(zbar.waitForFinished(30'000));
    EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), link);

    model->senderURL.set(std::nullopt);
    settle();
    EXPECT_TRUE(page->senderSection()->isHidden());
}

TEST_F(PagesTest, EachWindowKeepsItsOwnPage) {
    Dashboard first(model, Page::home);
    Dashboard second(model, Page::home);
    second.pickerButton(Page::log)->click();
    settle();
    EXPECT_EQ(first.page(), Page::home);
    EXPECT_EQ(second.page(), Page::log);
    EXPECT_NE(second.logPage(), nullptr);
    EXPECT_FALSE(second.revealButton()->isHidden());
    EXPECT_TRUE(first.revealButton()->isHidden());
}

} // namespace
} // namespace orvane::dashboard
