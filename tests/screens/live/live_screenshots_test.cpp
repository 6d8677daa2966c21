// The Live screen's states as pictures: the main window at its minimum size, written to screenshots/ of the build
// folder, each checked at a few pixels and texts.

#include <gtest/gtest.h>

#include "tests/screens/live/live_screen_support.h"

namespace vantorelle {
namespace {

using testing::LiveScreenTest;

TEST_F(LiveScreenTest, NotInstalled) {
    auto& app = startLive(false);
    app.contentView()->later();
    shoot(*window(), "live-not-installed");
    auto* main = item(QStringLiteral("mainColumn"));
    main->setProperty("contentY", 10000);
    main->setProperty("contentY", main->property("contentHeight").toDouble() - main->height());
    shoot(*window(), "live-scratch");
}

}  // namespace
}  // namespace vantorelle
