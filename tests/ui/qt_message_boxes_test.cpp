// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "ui/qt_message_boxes.h"

namespace astreval::testing {
namespace {

QMessageBox* openBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// The program is ending while a box waits for its click: the box goes, and the next one
// does not wait either (its text goes to standard error).
TEST(QtMessageBoxes, DismissAllClosesTheOpenBoxAndShowsNoMore) {
  QtMessageBoxes boxes;
  bool sawBox = false;
  QTimer::singleShot(50, [&] {
    sawBox = openBox() != nullptr;
    boxes.dismissAll();
  });
  boxes.show("Port COM3 non disponible", "Erreur");  // returns once dismissed
  EXPECT_TRUE(sawBox);
  EXPECT_TRUE(boxes.dismissed());

  bool anotherBox = false;
  QTimer::singleShot(0, [&] { anotherBox = openBox() != nullptr; });
  ::testing::internal::CaptureStderr();
  boxes.show("Pas de caméra", "Erreur");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "astreval: Erreur: Pas de caméra\n");
  QApplication::processEvents();
  EXPECT_FALSE(anotherBox);
}

// A box within a box's loop (the camera lost while the start-up box is open): both go.
TEST(QtMessageBoxes, DismissAllClosesNestedBoxes) {
  QtMessageBoxes boxes;
  int closed = 0;
  QTimer::singleShot(20, [&] {
    QTimer::singleShot(20, [&] { boxes.dismissAll(); });
    boxes.show("Caméra perdue", "Erreur");
    ++closed;
  });
  boxes.show("Mode bidirectionnel", "Quickcam sur LPT1");
  ++closed;
  EXPECT_EQ(closed, 2);
}

// The box is as wide as its caption needs, whatever the shortness of its text.
class BoxWidth : public ::testing::TestWithParam<const char*> {};

TEST_P(BoxWidth, HoldsTheWholeCaption) {
  QtMessageBoxes boxes;
  const QString caption = QString::fromUtf8(GetParam());
  int width = 0;
  QTimer::singleShot(20, [&] {
    if (QMessageBox* box = openBox()) width = box->width();
    boxes.dismissAll();
  });
  boxes.show("Pas de caméra", GetParam());
  EXPECT_GE(width, QtMessageBoxes::captionWidth(caption, QApplication::font()));
  QFont bold = QApplication::font();
  bold.setBold(true);
  EXPECT_GT(width, QFontMetrics(bold).horizontalAdvance(caption) + 100);
}

INSTANTIATE_TEST_SUITE_P(Captions, BoxWidth,
                         ::testing::Values("Erreur", "Quickcam sur LPT1",
                                           "Un titre bien plus long que le texte de la boite"),
                         [](const auto& info) { return "Caption" + std::to_string(info.index); });

}  // namespace
}  // namespace astreval::testing
