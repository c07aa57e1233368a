// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/recording_port.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace astreval {

std::ostream& operator<<(std::ostream& out, const PortAccess& access) {
  char text[32];
  // The longest result, such as W(0xFFFF, 0xFF), is 15 characters, well within the buffer.
  std::snprintf(text, sizeof text, "%c(0x%03X, 0x%02X)",
                access.kind == PortAccess::Kind::Read ? 'R' : 'W', access.address, access.value);
  return out << text;
}

void RecordingPort::count() {
  // With a limit of 3 the fourth access throws, before it is logged. clearLog() does not restart
  // the count.
  if (++accesses_ > limit_) {
    throw PortAccessLimit("RecordingPort: more than " + std::to_string(limit_) +
                          " port accesses; the code under test does not stop polling");
  }
}

std::uint8_t RecordingPort::read(std::uint16_t address) {
  count();
  // Creates the line on first use with held at 0, so an address never scripted or held reads 0.
  Line& line = lines_[address];
  std::uint8_t value;
  if (line.next < line.script.size()) {
    value = line.script[line.next++];
    // After a script of 8, 9 the reads give 8, 9, 9 and so on, unless a responder is set.
    line.held = value;
    // The index goes back to 0 together with the clearing, so values scripted later are read from
    // their start.
    if (line.next == line.script.size()) {
      line.script.clear();
      line.next = 0;
    }
  } else if (responder_) {
    value = responder_(address);
  } else {
    value = line.held;
  }
  log_.push_back(R(address, value));
  return value;
}

void RecordingPort::write(std::uint16_t address, std::uint8_t value) {
  count();
  // Kept apart from lines_: a write does not change what a read of the same address returns.
  written_[address] = value;
  log_.push_back(W(address, value));
}

void RecordingPort::script(std::uint16_t address, const std::vector<std::uint8_t>& values) {
  Line& line = lines_[address];
  line.script.insert(line.script.end(), values.begin(), values.end());
}

void RecordingPort::hold(std::uint16_t address, std::uint8_t value) {
  lines_[address].held = value;
}

std::size_t RecordingPort::pending(std::uint16_t address) const {
  const auto it = lines_.find(address);
  return it == lines_.end() ? 0 : it->second.script.size() - it->second.next;
}

std::uint8_t RecordingPort::lastWritten(std::uint16_t address) const {
  const auto it = written_.find(address);
  return it == written_.end() ? 0 : it->second;
}

}  // namespace astreval
