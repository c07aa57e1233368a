// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "ui/qt_message_boxes.h"

namespace astreval::testing {
namespace {

void pause(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Where the window manager has framed the window wid, as the X server has it: the client
// area in root coordinates and the frame's extents (left, right, top, bottom), from
// xwininfo and xprop. Qt's own idea of the frame can stay stale on a busy machine (a frame
// of 1 x 1 at the client's corner, seen under load), so the test does not rely on it.
struct ServerFrame {
  QRect client;
  int left = 0, right = 0, top = 0, bottom = 0;
  bool framed = false;
};

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

ServerFrame serverFrame(WId wid) {
  ServerFrame frame;
  const std::string id = std::to_string(wid);
  const std::string info = output("xwininfo -id " + id + " 2>/dev/null");
  int x = 0, y = 0, width = 0, height = 0;
  const auto field = [&](const char* name, int& value) {
    const std::size_t at = info.find(name);
    return at != std::string::npos &&
           std::sscanf(info.c_str() + at + std::strlen(name), "%d", &value) == 1;
  };
  if (!field("Absolute upper-left X:", x) || !field("Absolute upper-left Y:", y) ||
      !field("Width:", width) || !field("Height:", height))
    return frame;
  frame.client = QRect(x, y, width, height);
  const std::string extents = output("xprop -id " + id + " -notype _NET_FRAME_EXTENTS 2>/dev/null");
  const std::size_t equals = extents.find('=');
  frame.framed = equals != std::string::npos &&
                 std::sscanf(extents.c_str() + equals + 1, "%d , %d , %d , %d", &frame.left,
                             &frame.right, &frame.top, &frame.bottom) == 4 &&
                 frame.top > 0;
  return frame;
}

// The window manager's title bar of a framed window, as it is on the screen.
QImage titleBar(QScreen* screen, const ServerFrame& frame) {
  return screen
      ->grabWindow(0, frame.client.left() - frame.left, frame.client.top() - frame.top,
                   frame.client.width() + frame.left + frame.right, frame.top)
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Columns of the title bar that are not plain bar: the caption's letters, the icon and
// the buttons. The bar's shading runs from top to bottom, so plain columns are all alike.
int inkColumns(const QImage& bar) {
  std::map<std::string, int> seen;
  std::vector<std::string> columns;
  for (int x = 1; x < bar.width() - 1; ++x) {  // the frame's sides aside
    std::string column;
    for (int y = 1; y < bar.height(); ++y) {
      const QRgb p = bar.pixel(x, y);
      column.append(reinterpret_cast<const char*>(&p), sizeof p);
    }
    ++seen[column];
    columns.push_back(column);
  }
  std::string plain;
  int most = 0;
  for (const auto& [column, n] : seen) {
    if (n > most) {
      most = n;
      plain = column;
    }
  }
  int ink = 0;
  for (const std::string& column : columns) ink += column != plain;
  return ink;
}

// The ink of w's title bar once the window manager has framed w and drawn its caption: the
// same non-zero count on two grabs a tenth of a second apart, or what the last grab gave
// after ten seconds. A busy machine can take well over a second to frame a new window.
int settledInk(QWidget& w) {
  QDeadlineTimer deadline(10000);
  int last = -1;
  while (!deadline.hasExpired()) {
    pause(100);
    if (w.windowHandle() == nullptr || !w.windowHandle()->isExposed()) continue;
    const ServerFrame frame = serverFrame(w.windowHandle()->winId());
    if (!frame.framed) continue;
    const int ink = inkColumns(titleBar(w.screen(), frame));
    if (ink > 0 && ink == last) return ink;
    last = ink;
  }
  return last;
}

// The title bar of a window wide enough for any caption: what the caption looks like whole.
int wholeCaptionInk(const QString& caption) {
  QWidget reference;
  reference.setWindowTitle(caption);
  reference.resize(900, 120);
  reference.show();
  const int ink = settledInk(reference);
  reference.hide();
  pause(200);
  return ink;
}

class BoxUnderAWindowManager : public ::testing::TestWithParam<const char*> {};

// The window manager cuts a caption that does not fit ("Qui...PT1"); in a box of the
// caption's width it shows whole, as it does on a wide window.
TEST_P(BoxUnderAWindowManager, ShowsItsWholeCaption) {
  const QString caption = QString::fromUtf8(GetParam());
  const int whole = wholeCaptionInk(caption);
  ASSERT_GT(whole, 0) << "the reference window's caption never showed";
  QtMessageBoxes boxes;
  int ink = -1;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
        ink = settledInk(*box);
    }
    boxes.dismissAll();
  });
  boxes.show("Pas de caméra", GetParam());
  ASSERT_GE(ink, 0) << "no box";
  EXPECT_EQ(ink, whole);
}

INSTANTIATE_TEST_SUITE_P(Captions, BoxUnderAWindowManager,
                         ::testing::Values("Erreur", "Quickcam sur LPT1"),
                         [](const auto& info) { return "Caption" + std::to_string(info.index); });

}  // namespace
}  // namespace astreval::testing
