// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace astreval {

// A French message to the user: a text, a caption, one OK button, no owner window.
// Returns when the user has dismissed it.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void show(const std::string& text, const std::string& caption) = 0;
};

// Keeps every box shown, for tests.
class RecordingMessageBoxes final : public MessageBoxes {
 public:
  struct Box {
    std::string text;
    std::string caption;
    bool operator==(const Box&) const = default;
  };
  void show(const std::string& text, const std::string& caption) override {
    boxes.push_back({text, caption});
  }
  std::vector<Box> boxes;
};

}  // namespace astreval
