#pragma once
// A receiver on the real Qt main thread (offscreen platform) for the page tests; its queue is
// hand-pumped and never run, so nothing but the main-thread fields is exercised. The
// QApplication is made by main.cpp.

#include "host/app/qt_main_thread.h"
#include "host/dashboard/theme.h"
#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/support/temp_env.h"

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvane::test {

class DashboardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ReceiverServices services;
        services.main = std::make_shared<app::QtMainThread>();
        services.queue = queue;
        services.currentDate = [this] { return now; };
        receiver = std::make_shared<Receiver>(std::move(services));
        model = receiver->model();
    }

    // Posted work holds the receiver; running it all lets the receiver go at the end.
    void TearDown() override {
        model.reset();
        do {
            settle();
        } while (queue->drain() > 0);
    }

    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
    }

    // The widget drawn at `scale` device pixels per point, as the snapshot mode draws it at 2; kept
    // in the build folder as snapshots/<name>-<scale>x.png for a look by eye.
    static QImage picture(QWidget& view, int scale, const std::string& name) {
        const char* build = std::getenv("ORVANE_BINARY_DIR");
        const auto folder =
            (build != nullptr ? std::filesystem::path(build) : makeTempDir("orvane-pictures-")) / "snapshots";
        std::filesystem::create_directories(folder);
        QImage image(view.size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(dashboard::colors::window());
        view.render(&image);
        image.save(QString::fromStdString((folder / (name + "-" + std::to_string(scale) + "x.png")).string()));
        return image;
    }

    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<Receiver> receiver;
    // What the widgets bind to.
    std::shared_ptr<ReceiverModel> model;
};

} // namespace orvane::test
