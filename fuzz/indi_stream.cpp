// SPDX-License-Identifier: GPL-3.0-or-later
// What an INDI server sends, as the client's parser reads it. The first input byte chooses
// how the rest is cut into reads (as a socket might deliver it); the rest is the stream.
// Whatever it holds, the parser neither crashes nor holds more than its bounds allow, and
// the events are the same whether the stream came in one read or in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "indi/indi_xml_parser.h"

namespace {

using astreval::IndiEvent;
using astreval::IndiParserLimits;
using astreval::IndiProperty;
using astreval::IndiXmlParser;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "indi_stream: %s\n", what);
    std::abort();
  }
}

// Small bounds, so that inputs of a few kilobytes reach them.
IndiParserLimits smallLimits() {
  IndiParserLimits limits;
  limits.depth = 4;
  limits.nameBytes = 16;
  limits.elementsPerVector = 4;
  limits.propertiesPerDevice = 8;
  limits.devices = 3;
  limits.commandBytes = 4096;
  limits.blobBytes = 256;
  limits.messageBytes = 32;
  return limits;
}

std::string described(const std::vector<IndiEvent>& events) {
  std::string out;
  for (const IndiEvent& e : events) {
    const IndiProperty& p = e.property;
    out += std::to_string(static_cast<int>(e.kind)) + "|" + p.device + "|" + p.name + "|" +
           std::to_string(static_cast<int>(p.type)) + "|" +
           std::to_string(static_cast<int>(p.state)) + "|" + e.message + "\n";
    for (const auto& m : p.elements) {
      out += " " + m.name + "=" + std::to_string(m.number) + "," + std::to_string(m.min) + "," +
             std::to_string(m.max) + "," + (m.on ? "on" : "off") + "," + m.text + "," +
             m.blobFormat + "," + std::string(m.blob.begin(), m.blob.end()) + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  const IndiParserLimits limits = smallLimits();

  IndiXmlParser whole(limits);
  whole.feed(stream, length);
  IndiXmlParser cut(limits);
  for (std::size_t i = 0; i < length; i += piece) {
    cut.feed(stream + i, length - i < piece ? length - i : piece);
  }
  require(whole.failed() == cut.failed(), "a stream cut into reads fails where it did not");
  const std::vector<IndiEvent> events = whole.takeEvents();
  require(described(events) == described(cut.takeEvents()),
          "a stream cut into reads gives other events");

  require(whole.deviceCount() <= limits.devices, "more devices than the bound");
  for (const IndiEvent& e : events) {
    require(e.property.elements.size() <= limits.elementsPerVector, "more members than the bound");
    require(e.message.size() <= limits.messageBytes, "a message longer than the bound");
    require(e.property.device.size() <= limits.nameBytes, "a device name longer than the bound");
    require(whole.propertyCount(e.property.device) <= limits.propertiesPerDevice,
            "more properties than the bound");
    for (const auto& m : e.property.elements) {
      require(m.blob.size() <= limits.blobBytes, "a BLOB larger than the bound");
      require(m.name.size() <= limits.nameBytes, "a member name longer than the bound");
    }
  }
  // The same stream under the usual bounds: no crash, whatever it holds.
  IndiXmlParser usual;
  usual.feed(stream, length);
  usual.takeEvents();
  return 0;
}
