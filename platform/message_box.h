#pragma once

#include <string>
#include <utility>
#include <vector>

namespace astreval {

// A French message to the user: a text, a caption, one OK button, no owner window.
// Returns when the user has dismissed it.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void show(const std::string& text, const std::string& caption) = 0;
};

// Real modal boxes (QMessageBox); the event loop keeps dispatching timer ticks meanwhile.
class QtMessageBoxes final : public MessageBoxes {
 public:
  void show(const std::string& text, const std::string& caption) override;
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
