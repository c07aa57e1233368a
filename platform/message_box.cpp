/*
 * Runs each message as a parentless modal Qt box in a nested event loop, which needs an existing
 * QApplication.
 */
#include "platform/message_box.h"

#include <QMessageBox>
#include <QString>

namespace astreval {

void QtMessageBoxes::show(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace astreval
