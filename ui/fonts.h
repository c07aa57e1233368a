// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QString>
#include <optional>

namespace astreval {

// Makes the fonts that live outside fontconfig's folders known to the application
// ("MS Sans Serif" of Debian's fonts-wine). Call once, after the QApplication exists.
void registerApplicationFonts();

// An exact, case-sensitive face lookup among the installed families; the font comes at
// the small pixel size the panel's 15-pixel text boxes hold. Nothing when the face is
// missing: the caller then draws in the default font.
std::optional<QFont> LoadNamedFont(int size, const QString& faceName);

}  // namespace astreval
