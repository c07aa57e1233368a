// SPDX-License-Identifier: GPL-3.0-or-later
// The main of the window-manager tests: an X server of their own with openbox on it, Qt on
// that display (xcb), then the tests. Listing the tests needs no display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/support/x_server.h"
#include "ui/fonts.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

  astreval::testing::XServer display(true);
  if (!display.ok()) {
    std::fprintf(stderr, "%s\n", display.why().c_str());
    return 1;
  }
  setenv("DISPLAY", display.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int status = 0;
  {
    QApplication app(argc, argv);
    astreval::registerApplicationFonts();
    status = RUN_ALL_TESTS();
  }
  return status;
}
