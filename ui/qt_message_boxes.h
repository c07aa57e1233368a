// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointer>
#include <QString>
#include <string>
#include <vector>

#include "platform/message_box.h"

class QFont;
class QMessageBox;

namespace astreval {

// Real modal boxes (QMessageBox); the event loop keeps dispatching timer ticks meanwhile.
// Each box is at least as wide as its caption needs in a title bar, so the window manager
// shows the caption whole.
class QtMessageBoxes final : public MessageBoxes {
 public:
  void show(const std::string& text, const std::string& caption) override;

  // The program is ending: the boxes open now are closed, and later ones are not shown
  // (their text goes to standard error), so that nothing waits for a click.
  void dismissAll();
  bool dismissed() const { return dismissed_; }

  // The width, in pixels, a window needs for this caption to show whole in its title bar:
  // the caption in a bold title font and room for the window manager's icon and buttons.
  static int captionWidth(const QString& caption, const QFont& titleFont);

 private:
  std::vector<QPointer<QMessageBox>> open_;  // innermost last; a box's loop may open another
  bool dismissed_ = false;
};

}  // namespace astreval
