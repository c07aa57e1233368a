// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/label_button.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include "ui/device_context.h"

namespace astreval {

LabelButton::LabelButton(QWidget* parent, int id, const QString& text, int left, int top, int width,
                         int height)
    : QPushButton(text.left(kCaptionLength), parent), id_(id), caption_(text.left(kCaptionLength)) {
  setAutoDefault(false);
  setDefault(false);
  setGeometry(left, top, width, height);
}

void LabelButton::SetText(const QString& text) {
  // Longer captions are cut to what the caption holds; the program's own have 8 at most.
  caption_ = text.left(kCaptionLength);
  repaint();  // at once, not at the next pass of the event loop
}

QRect LabelButton::faceRect() const {
  return rect().adjusted(kFaceInset, kFaceInset, -kFaceInset, -kFaceInset);
}

void LabelButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);  // frame, face and the native text
  paintCaption();
}

// The face is filled with the button-face colour and the caption drawn over it in black,
// in the default font, clipped to the face. The caption is centred on the face's right and
// bottom edges only, (right - cx) / 2 and (bottom - cy + 2) / 2 truncated, so it sits a
// little left of and above the face's true centre, as the button has always looked.
void LabelButton::paintCaption() {
  const QRect face = faceRect();
  if (face.isEmpty()) return;
  const int faceRight = face.right() + 1;  // exclusive edges
  const int faceBottom = face.bottom() + 1;

  QImage surface(size(), QImage::Format_RGB32);
  {
    DeviceContext dc(surface);
    dc.SetBkColor(palette().color(QPalette::Button).rgb());
    const QSize extent = dc.GetTextExtent(caption_);
    const int x = (faceRight - extent.width()) / 2;
    const int y = (faceBottom - extent.height() + 2) / 2;
    dc.ExtTextOut(x, y, face, caption_);
  }
  QPainter painter(this);
  painter.drawImage(face.topLeft(), surface, face);
}

}  // namespace astreval
