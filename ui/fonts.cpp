// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace astreval {

namespace {
// Debian's fonts-wine puts this face outside fontconfig's folders.
constexpr const char* kBundledFonts[] = {"/usr/share/wine/fonts/ms_sans_serif.ttf"};
}  // namespace

void registerApplicationFonts() {
  for (const char* path : kBundledFonts) QFontDatabase::addApplicationFont(QString::fromUtf8(path));
}

std::optional<QFont> LoadNamedFont(int size, const QString& faceName) {
  // size is a logical height, and every caller asks for 6. "MS Sans Serif" is a bitmap face
  // whose smallest strike is a 13-pixel cell (ascent 11, descent 2): the nearest it has to
  // so small a request, and it fits the panel's 15-pixel text boxes. Larger requests are
  // taken as pixel heights.
  constexpr int kSmallestCell = 13;  // pixels
  for (const QString& family : QFontDatabase::families()) {
    if (family.compare(faceName, Qt::CaseSensitive) == 0) {
      QFont font(family);
      font.setPixelSize(size > kSmallestCell ? size : kSmallestCell);
      font.setStyleStrategy(QFont::NoAntialias);
      return font;
    }
  }
  return std::nullopt;
}

}  // namespace astreval
