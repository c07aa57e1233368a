// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPushButton>
#include <QRect>
#include <QString>

class QPaintEvent;

namespace astreval {

// A push button whose caption the program keeps and paints itself, centred on the button
// face, so that a new caption shows at once. Clicks reach the parent as clicked().
class LabelButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int kCaptionLength = 16;  // characters the caption holds
  static constexpr int kFaceInset = 3;       // pixels between the client edge and the face

  // The native button starts with `text` as its own text, which the caption covers.
  LabelButton(QWidget* parent, int id, const QString& text, int left, int top, int width,
              int height);

  // Stores the caption (its first 16 characters) and paints it now. The native button's
  // own text stays what it was created with.
  void SetText(const QString& text);

  int id() const { return id_; }
  const QString& caption() const { return caption_; }
  // The client rectangle shrunk by 3 pixels on every side (Qt's inclusive QRect).
  QRect faceRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintCaption();

  int id_;
  QString caption_;
};

}  // namespace astreval
