// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/fonts.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>

namespace astreval {
namespace {

// The test main registers the application fonts, as the program does at start-up.
TEST(LoadNamedFont, FindsTheFaceByItsExactNameAtABoxSize) {
  const std::optional<QFont> font = LoadNamedFont(6, "MS Sans Serif");
  ASSERT_TRUE(font.has_value()) << "fonts-wine's MS Sans Serif should be registered";
  EXPECT_EQ(QFontInfo(*font).family(), "MS Sans Serif");
  const QFontMetrics metrics(*font);
  EXPECT_LE(metrics.height(), 15);  // fits the panel's 15-pixel text boxes
  EXPECT_GE(metrics.height(), 8);
}

TEST(LoadNamedFont, IsCaseSensitiveAndFindsNothingForAMissingFace) {
  EXPECT_FALSE(LoadNamedFont(6, "ms sans serif").has_value());
  EXPECT_FALSE(LoadNamedFont(6, "MS Sans").has_value());
  EXPECT_FALSE(LoadNamedFont(6, "No Such Face 42").has_value());
}

}  // namespace
}  // namespace astreval
