// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/qt_message_boxes.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QString>
#include <algorithm>

#include "platform/error_report.h"

namespace astreval {

namespace {

// A title bar holds, besides the caption, the window's icon and up to four buttons
// (menu, minimise, maximise, close) with their gaps: about 24 pixels each, and a margin
// either side of the caption.
constexpr int kTitleBarButtonsRoom = 5 * 24;
constexpr int kCaptionMargins = 2 * 16;

}  // namespace

int QtMessageBoxes::captionWidth(const QString& caption, const QFont& titleFont) {
  QFont bold = titleFont;
  bold.setBold(true);
  return QFontMetrics(bold).horizontalAdvance(caption) + kCaptionMargins + kTitleBarButtonsRoom;
}

void QtMessageBoxes::show(const std::string& text, const std::string& caption) {
  if (dismissed_) {
    ErrorReport()(caption + ": " + text);
    return;
  }
  const QString title = QString::fromStdString(caption);
  QMessageBox box(QMessageBox::NoIcon, title, QString::fromStdString(text), QMessageBox::Ok);
  // QMessageBox sizes itself to its text and ignores a minimum width; a spacer across its
  // grid holds it open to the caption's width.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int width = captionWidth(title, QApplication::font("QMdiSubWindowTitleBar")) -
                      grid->contentsMargins().left() - grid->contentsMargins().right();
    grid->addItem(new QSpacerItem(std::max(width, 0), 0, QSizePolicy::Minimum), grid->rowCount(), 0,
                  1, grid->columnCount());
  }
  open_.emplace_back(&box);
  box.exec();
  open_.pop_back();
}

void QtMessageBoxes::dismissAll() {
  dismissed_ = true;
  for (const QPointer<QMessageBox>& box : open_) {
    if (box) box->done(QMessageBox::Ok);
  }
}

}  // namespace astreval
