// SPDX-License-Identifier: GPL-3.0-or-later
// The camera view's right-button menu: "Guidage fin", checkable, switches the cycle's fine
// mode; the devices choose how it starts.
#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

#include "tests/view/view_rig.h"

namespace astreval::testing {
namespace {

TEST(FineMenu, RightButtonOpensItAndGuidageFinSwitchesTheFineMode) {
  ViewRig rig;
  rig.open();
  rig.window->show();
  CameraView& view = rig.view();
  EXPECT_FALSE(view.cycle().fine());  // off by default: the parallel-port camera's mode
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(50, 60),
                          view.mapToGlobal(QPoint(50, 60)));
  QApplication::sendEvent(&view, &event);
  QMenu& menu = view.contextMenu();
  EXPECT_TRUE(menu.isVisible());
  // "Guidage fin" first, then the calibration's two commands.
  ASSERT_EQ(menu.actions().size(), 3);
  EXPECT_EQ(menu.actions()[1], &view.calibrateAction());
  EXPECT_EQ(menu.actions()[1]->text(), QString::fromUtf8("Calibrer"));
  EXPECT_EQ(menu.actions()[2]->text(), QString::fromUtf8("Effacer la calibration"));
  QAction& fine = *menu.actions().first();
  EXPECT_EQ(&fine, &view.fineAction());
  EXPECT_EQ(fine.text(), QString::fromUtf8("Guidage fin"));
  EXPECT_TRUE(fine.isCheckable());
  EXPECT_FALSE(fine.isChecked());
  fine.trigger();
  EXPECT_TRUE(fine.isChecked());
  EXPECT_TRUE(view.cycle().fine());
  fine.trigger();
  EXPECT_FALSE(view.cycle().fine());
  menu.hide();
}

TEST(FineMenu, TheDevicesChooseItAtStartUp) {
  ViewRig rig;
  Devices devices{nullptr, rig.clock, rig.boxes, ViewRig::portsOn(rig.line)};
  devices.fineGuiding = true;
  MainWindow window(rig.state, devices);
  window.cameraView().stopTimer();
  EXPECT_TRUE(window.cameraView().cycle().fine());
  EXPECT_TRUE(window.cameraView().fineAction().isChecked());
}

}  // namespace
}  // namespace astreval::testing
