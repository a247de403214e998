// The preview's visibility bookkeeping (minimise, restore, close, page switch, two windows) and
// its drawing straight from the shared surface, mirrored.

#include "tests/support/i420.h"
#include "dashboard_fixture.h"

#include "host/dashboard/camera_preview.h"
#include "host/dashboard/dashboard.h"
#include "host/dashboard/home_page.h"
#include "platform/surface/surface.h"
#include "support/receiver_probe.h"

namespace orvane::dashboard {
namespace {

class PreviewTest : public test::DashboardFixture {
protected:
    std::unique_ptr<Dashboard> openWindow() {
        auto window = std::make_unique<Dashboard>(model, Page::home);
        window->resize(720, 700);
        window->show();
        settle();
        return window;
    }
    std::size_t registered() const { return test::ReceiverProbe::mainState(*receiver).previewWindows.size(); }

    // Left half red, right half blue, as the iPad's camera would deliver it.
    static surface::SurfaceRef twoColourPicture() {
        // Red on the left, blue on the right, in the camera's YUV.
        std::shared_ptr<surface::Surface> picture = surface::Surface::create();
        const auto red = test::yuvOf(255, 0, 0);
        const auto blue = test::yuvOf(0, 0, 255);
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 ? 0 : 1;
            for (int y = 0; y < picture->height() >> shift; ++y) {
                auto* row = picture->writablePlane(plane) + y * surface::Surface::planeStride(plane);
                for (int x = 0; x < picture->width() >> shift; ++x) {
                    const auto& colour = x < (picture->width() >> shift) / 2 ? red : blue;
                    row[x] = static_cast<std::uint8_t>(plane == 0 ? colour.y : plane == 1 ? colour.u : colour.v);
                }
            }
        }
        return picture;
    }
};

TEST_F(PreviewTest, MinimiseAndRestoreUnregisterAndRegister) {
    auto window = openWindow();
    EXPECT_EQ(registered(), 1u);
    window->setWindowState(Qt::WindowMinimized);
    settle();
    EXPECT_EQ(registered(), 0u);
    window->setWindowState(Qt::WindowNoState);
    settle();
    EXPECT_EQ(registered(), 1u);
    // Only the dashboard preview made the queue-side flag change: once on, off, on.
    EXPECT_EQ(queue->pending(), 3u);
}

TEST_F(PreviewTest, LeavingHomeTearsThePreviewDownAndComingBackRegistersAgain) {
    auto window = openWindow();
    const void* first = *test::ReceiverProbe::mainState(*receiver).previewWindows.begin();
    window->setPage(Page::log);
    EXPECT_EQ(registered(), 0u);
    window->setPage(Page::setup);
    settle();
    EXPECT_EQ(registered(), 0u);
    window->setPage(Page::home);
    settle();
    ASSERT_EQ(registered(), 1u);
    EXPECT_NE(*test::ReceiverProbe::mainState(*receiver).previewWindows.begin(), first);
}

TEST_F(PreviewTest, TwoWindowsKeepThePreviewWhileEitherShowsIt) {
    auto one = openWindow();
    auto two = openWindow();
    EXPECT_EQ(registered(), 2u);
    one->setWindowState(Qt::WindowMinimized);
    settle();
    EXPECT_EQ(registered(), 1u);
    two->close();
    settle();
    EXPECT_EQ(registered(), 0u);
    one->setWindowState(Qt::WindowNoState);
    settle();
    EXPECT_EQ(registered(), 1u);
}

TEST_F(PreviewTest, PictureIsDrawnMirroredFromTheCamerasYuvAndClearedOnMinimise) {
    auto window = openWindow();
    auto* preview = window->homePage()->preview();
    receiver->publishPreview(twoColourPicture());
    settle();
    ASSERT_TRUE(preview->surface()->hasPicture());
    EXPECT_EQ(preview->accessibleName(), "iPadのカメラプレビュー");

    QImage image(preview->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    preview->surface()->render(&image);
    // Mirrored: the picture's right half (blue) appears on the left.
    const QColor left = image.pixelColor(30, 56);
    const QColor right = image.pixelColor(82, 56);
    EXPECT_GT(left.blue(), 200);
    EXPECT_LT(left.red(), 50);
    EXPECT_GT(right.red(), 200);
    EXPECT_LT(right.blue(), 50);
    // Clipped to the circle: the corner stays untouched.
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::black));

    window->setWindowState(Qt::WindowMinimized);
    settle();
    EXPECT_FALSE(preview->surface()->hasPicture());
    EXPECT_FALSE(model->previewAvailable.get());
    EXPECT_EQ(preview->accessibleName(), "映像待ち");
}

} // namespace
} // namespace orvane::dashboard
