// SPDX-License-Identifier: GPL-3.0-or-later
// The main of every test program: Qt on the offscreen platform (gtest discovery runs the
// binary without ctest's environment), the application fonts registered, then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui/fonts.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  astreval::registerApplicationFonts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
