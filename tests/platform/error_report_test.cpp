// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/error_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace astreval {
namespace {

// Checks that calling a report puts the component's name and a colon before the message, that
// line() passes its text on unchanged, and that one report shared by two threads writes unbroken
// lines to a stream.
TEST(ErrorReport, NamesItsComponentOnceAndPassesWholeLinesOn) {
  std::vector<std::string> lines;
  const ErrorReport report("astreval-graph", [&](const std::string& l) { lines.push_back(l); });
  report("cannot read g.txt");
  report.line("astreval: a line built elsewhere");
  EXPECT_EQ(lines, (std::vector<std::string>{"astreval-graph: cannot read g.txt",
                                             "astreval: a line built elsewhere"}));
}

// Two threads at once on one stream: every line arrives whole, with its newline.
TEST(ErrorReport, LinesOfTwoThreadsNeverMixOnAStream) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  const ErrorReport report("astreval", stream);
  const std::string a(300, 'a'), b(300, 'b');
  std::thread first([&] {
    for (int i = 0; i < 500; ++i) report(a);
  });
  for (int i = 0; i < 500; ++i) report(b);
  first.join();

  std::rewind(stream);
  std::set<std::string> seen;
  int count = 0;
  char buffer[1024];
  // A line is 10 + 300 + 1 = 311 characters, so one fgets call takes it whole.
  while (std::fgets(buffer, sizeof buffer, stream)) {
    seen.insert(buffer);
    ++count;
  }
  std::fclose(stream);
  EXPECT_EQ(count, 1000);
  // The set folds repeats, so a mixed line would show as an extra element.
  EXPECT_EQ(seen, (std::set<std::string>{"astreval: " + a + "\n", "astreval: " + b + "\n"}));
}

}  // namespace
}  // namespace astreval
