// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/label_button.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QWidget>

namespace astreval {
namespace {

constexpr QRgb kInk = 0xff000000u;

class LabelButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_.resize(200, 200);
    parent_.show();
  }
  LabelButton* make(const QString& text, int width = 75, int height = 40) {
    return new LabelButton(&parent_, 450, text, 10, 20, width, height);
  }
  static QImage shown(LabelButton* button) {
    return button->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  static QImage face(LabelButton* button) { return shown(button).copy(button->faceRect()); }

  QWidget parent_;
};

// What the face should show: the face colour, and the caption in black at the position
// centred on the face's right and bottom edges, drawn here with a plain painter.
QImage expectedFace(const LabelButton& button, const QString& caption) {
  const QRect face = button.faceRect();
  QImage image(button.size(), QImage::Format_RGB32);
  image.fill(button.palette().color(QPalette::Button));
  QFont font;
  font.setStyleStrategy(QFont::NoAntialias);
  const QFontMetrics metrics(font);
  const int x = (face.right() + 1 - metrics.horizontalAdvance(caption)) / 2;
  const int y = (face.bottom() + 1 - metrics.height() + 2) / 2;
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(x, y + metrics.ascent(), caption);
  painter.end();
  return image.copy(face);
}

TEST_F(LabelButtonTest, IsAPlainPushButtonWithItsId) {
  LabelButton* button = make("Track");
  EXPECT_EQ(button->id(), 450);
  EXPECT_EQ(button->geometry(), QRect(10, 20, 75, 40));
  EXPECT_EQ(button->faceRect(), QRect(3, 3, 69, 34));
  EXPECT_FALSE(button->isDefault());
  EXPECT_FALSE(button->autoDefault());
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  button->click();
  EXPECT_EQ(clicks, 1);
}

struct CaptionCase {
  const char* text;
  int width;
  int height;
};

class CaptionPlacement : public LabelButtonTest,
                         public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionPlacement, CentredOnTheFaceInBlack) {
  const CaptionCase c = GetParam();
  LabelButton* button = make(c.text, c.width, c.height);
  const QImage got = face(button);
  EXPECT_EQ(got, expectedFace(*button, c.text));
  int ink = 0;
  for (int y = 0; y < got.height(); ++y) {
    for (int x = 0; x < got.width(); ++x) ink += got.pixel(x, y) == kInk;
  }
  EXPECT_GT(ink, 10);
}

INSTANTIATE_TEST_SUITE_P(CameraViewButtons, CaptionPlacement,
                         ::testing::Values(CaptionCase{"Track", 75, 40},
                                           CaptionCase{"Acq Noir", 75, 20},
                                           CaptionCase{"En cours", 75, 20}),
                         [](const auto& info) { return testing::caseName(info.param.text); });

// The new caption shows at once and comes back on every later repaint, over the native
// text the button was created with.
TEST_F(LabelButtonTest, SetTextReplacesTheCaptionAndRepaintsKeepIt) {
  LabelButton* button = make("Track");
  const QImage before = face(button);
  button->SetText("Track ON");
  EXPECT_EQ(button->caption(), "Track ON");
  EXPECT_EQ(button->text(), "Track");  // the native text is left alone
  const QImage after = face(button);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, expectedFace(*button, "Track ON"));

  button->hide();
  button->show();
  button->repaint();
  EXPECT_EQ(face(button), expectedFace(*button, "Track ON"));

  button->SetText("Track");
  EXPECT_EQ(face(button), before);
}

// A caption wider than the face is cut at both face edges; nothing of it reaches the
// frame around the face, and an empty caption leaves a plain face. (Both buttons keep the
// same native text, so the frame around the face is the same native drawing.)
TEST_F(LabelButtonTest, LongCaptionIsClippedToTheFace) {
  const QString longText = "WWWWWWWWWWWWWWWWWWWWWWWW";
  LabelButton* button = make(longText, 75, 20);
  EXPECT_EQ(button->caption(), "WWWWWWWWWWWWWWWW");
  LabelButton* empty = make(longText, 75, 20);
  empty->SetText("");

  const QImage full = shown(button);
  const QImage blank = shown(empty);
  const QRect face = button->faceRect();
  bool inkLeft = false, inkRight = false;
  for (int y = 0; y < full.height(); ++y) {
    for (int x = 0; x < full.width(); ++x) {
      if (!face.contains(x, y)) {
        ASSERT_EQ(full.pixel(x, y), blank.pixel(x, y)) << x << "," << y;
        continue;
      }
      EXPECT_EQ(blank.pixel(x, y), button->palette().color(QPalette::Button).rgb());
      inkLeft |= x == face.left() && full.pixel(x, y) == kInk;
      inkRight |= x == face.right() && full.pixel(x, y) == kInk;
    }
  }
  EXPECT_TRUE(inkLeft);
  EXPECT_TRUE(inkRight);
}

}  // namespace
}  // namespace astreval
