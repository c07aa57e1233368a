#include "platform/fonts.h"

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
  // Size 6 is the system's logical height; what fits its 15-pixel text boxes here is an
  // 11-pixel font.
  constexpr int kPixelsForSize6 = 11;
  for (const QString& family : QFontDatabase::families()) {
    if (family.compare(faceName, Qt::CaseSensitive) == 0) {
      QFont font(family);
      font.setPixelSize(size == 6 ? kPixelsForSize6 : size * 2);
      font.setStyleStrategy(QFont::NoAntialias);
      return font;
    }
  }
  return std::nullopt;
}

}  // namespace astreval
