// SPDX-License-Identifier: GPL-3.0-or-later
// The client against servers that misbehave: streams no real server sends but a broken or
// hostile one could, a server that stops reading, one that closes in the middle of the
// pulses, one that talks without end. Each is a scripted server on a loopback port.
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "camera/frame_source.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"
#include "state/camera_settings.h"
#include "tests/indi/scripted_ccd.h"
#include "tests/support/fits_maker.h"
#include "tests/support/scripted_indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::blobUpdate;
using testing::kCcdDefinitions;
using testing::ScriptedIndiServer;
using testing::waitUntil;
using Peer = ScriptedIndiServer::Peer;

// Defined last by a script: once the client has it, everything before was read.
const std::string kSentinel =
    "<defTextVector device='Last' name='DONE'><defText name='T'>yes</defText></defTextVector>\n";

std::string base64Lines(const std::vector<std::uint8_t>& bytes, int lineLength) {
  const QByteArray text =
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
          .toBase64();
  std::string out;
  for (qsizetype i = 0; i < text.size(); i += lineLength) {
    out.append(text.constData() + i,
               static_cast<std::size_t>(std::min<qsizetype>(lineLength, text.size() - i)));
    out += '\n';
  }
  return out;
}

struct Client {
  explicit Client(int port, std::chrono::milliseconds retry = 1000ms)
      : client("localhost", port, nullptr, retry) {
    client.setReport(
        ErrorReport("astreval", [this](const std::string& line) { lines.push_back(line); }));
    QObject::connect(&client, &IndiClient::serverDisconnected, [this] { ++losses; });
    client.start();
  }
  int linesWith(const std::string& part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::string allLines() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  bool sawSentinel() const { return client.property("Last", "DONE") != nullptr; }

  std::vector<std::string> lines;
  int losses = 0;
  IndiClient client;
};

// As INDI's driver-side code writes BLOBs, a line break every 72 characters: the camera's
// 1280 x 1024 16-bit frame arrives whole and is taken as a frame.
TEST(IndiHostileServer, FrameWithALineBreakEvery72CharactersIsDecoded) {
  const std::vector<std::uint8_t> fits = testing::makeFits(
      USHORT_IMG, {1280, 1024}, [](long x, long y) { return (x * 7 + y) % 60000; });
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCcdDefinitions);
    if (!peer.waitFor("<newNumberVector device='CCD' name='CCD_EXPOSURE'")) return;
    peer.send(blobUpdate("CCD1", base64Lines(fits, 72), std::to_string(fits.size())));
    peer.holdOpen();
  });
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiClient client("localhost", server.port());
  IndiCameraSource camera(
      client, "CCD", clock,
      ErrorReport("astreval", [&](const std::string& line) { lines.push_back(line); }));
  // The camera decodes the BLOB where it arrives: what comes with the property is its size,
  // and the frame must be the one the file makes.
  std::size_t received = 0;
  QObject::connect(&client, &IndiClient::propertyUpdated, [&](const IndiProperty& p) {
    if (p.name == "CCD1" && p.element("CCD1")) received = p.element("CCD1")->blobSize;
  });
  client.start();
  ASSERT_TRUE(waitUntil([&] { return camera.ready(); }, 20s));
  CameraSettings settings;
  FrameBuffer frame;
  FrameBuffer dark;
  bool darkRequested = false;
  FrameStatus status = FrameStatus::Pending;
  ASSERT_TRUE(waitUntil(
      [&] {
        camera.prepare(settings, 100.0);
        status = camera.takeFrame(frame, dark, darkRequested).status;
        return status != FrameStatus::Pending;
      },
      20s));
  EXPECT_EQ(status, FrameStatus::Ready);
  EXPECT_EQ(received, fits.size());
  SensorImage image;
  ASSERT_TRUE(decodeFits(fits.data(), fits.size(), image).ok);
  FrameBuffer expected;
  FrameFitter fitter;
  fitter.fit(image, settings.contrast, settings.whiteBalance, expected);
  EXPECT_TRUE(frame == expected);
  EXPECT_EQ(camera.framesReceived(), 1u);
  EXPECT_EQ(camera.framesRejected(), 0u);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_NE(all.find("sends 1280 x 1024 images"), std::string::npos) << all;
}

// The bytes are made when the case runs: the largest is 350 MB, which every test of this
// program would otherwise build (and copy) before it starts.
struct BadStream {
  const char* name;
  std::string (*bytes)();  // after the camera's definitions and a full frame
  std::string line;        // what the client says of it
};

class IndiHostileStream : public ::testing::TestWithParam<BadStream> {};

// The client survives each, says it once, and reads on: what comes after is seen.
TEST_P(IndiHostileStream, IsSaidAndTheStreamGoesOn) {
  const BadStream& c = GetParam();
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCcdDefinitions + blobUpdate("CCD1", "AQID", "3") + c.bytes() + kSentinel);
    peer.holdOpen();
  });
  Client client(server.port());
  std::vector<std::size_t> sizes;
  QObject::connect(&client.client, &IndiClient::propertyUpdated, [&](const IndiProperty& p) {
    if (p.name == "CCD1") sizes.push_back(p.element("CCD1")->blob.size());
  });
  ASSERT_TRUE(waitUntil([&] { return client.sawSentinel(); }, 60s)) << client.allLines();
  EXPECT_EQ(client.losses, 0);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(client.linesWith(c.line), 1) << client.allLines();
  EXPECT_EQ(server.connections(), 1);
}

std::string overTheBound() {
  // 257 MiB decoded, streamed in lines as a driver writes them.
  const std::string line = std::string(72, 'A') + "\n";
  std::string data;
  const std::size_t lines = ((257u << 20) / 54) + 1;
  data.reserve(lines * line.size());
  for (std::size_t i = 0; i < lines; ++i) data += line;
  return blobUpdate("CCD1", data, std::to_string(lines * 54));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndiHostileStream,
    ::testing::Values(
        BadStream{"UndefinedBlobElement", [] { return blobUpdate("NOT_DEFINED", "AQID", "3"); },
                  "which the property does not define"},
        BadStream{"EmptyBlobAfterAFullOne",
                  [] {
                    return blobUpdate("CCD1", "", "0") +
                           "<message device='CCD' message='after the empty one'/>\n" +
                           "<setBLOBVector device='CCD' name='CCD1'><oneBLOB name='CCD1' "
                           "size='x'/></setBLOBVector>\n";
                  },
                  "claims x bytes"},
        BadStream{"TooSmallLengthClaim",
                  [] {
                    return blobUpdate("CCD1", base64Lines(std::vector<std::uint8_t>(9000, 7), 72),
                                      "10");
                  },
                  "claims 10 bytes and decodes to 9000"},
        BadStream{"BlobOverTheBound", overTheBound, "more than 256 MiB"}),
    [](const ::testing::TestParamInfo<BadStream>& info) { return std::string(info.param.name); });

// A million nested elements: no crash, no stack or memory exhausted; the connection is
// dropped with one line and made again.
TEST(IndiHostileServer, AMillionNestedElementsDropTheConnection) {
  std::string nested;
  nested.reserve(3000000);
  for (int i = 0; i < 1000000; ++i) nested += "<a>";
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(kCcdDefinitions + nested);
    peer.holdOpen();
  });
  Client client(server.port());
  ASSERT_TRUE(waitUntil([&] { return server.connections() >= 2; }, 30s)) << client.allLines();
  EXPECT_GE(client.losses, 1);
  EXPECT_GE(client.linesWith("dropped the connection to the INDI server at localhost:" +
                             std::to_string(server.port()) +
                             ": what it sends cannot be read (elements nested more than 8 deep)"),
            1)
      << client.allLines();
}

// A server that stops reading: once what waits to be sent stops going, the connection is
// dropped with one line, tried again later, and the client ends at once when asked.
TEST(IndiHostileServer, AServerThatStopsReadingIsDropped) {
  ScriptedIndiServer server(
      [&](Peer& peer) {
        if (!peer.waitFor("<getProperties")) return;
        peer.send(
            "<defNumberVector device='Mount' name='TELESCOPE_TIMED_GUIDE_WE' perm='rw'>"
            "<defNumber name='TIMED_GUIDE_W' min='0' max='60000'>0</defNumber>"
            "<defNumber name='TIMED_GUIDE_E' min='0' max='60000'>0</defNumber>"
            "</defNumberVector>\n");
        peer.holdDeaf();
      },
      4096);
  auto client = std::make_unique<Client>(server.port(), 60000ms);
  ASSERT_TRUE(waitUntil(
      [&] { return client->client.property("Mount", "TELESCOPE_TIMED_GUIDE_WE") != nullptr; },
      20s));
  // Pulses as a guided frame sends them, far more of them than the socket's buffers hold.
  const bool dropped = waitUntil(
      [&] {
        for (int i = 0; i < 50; ++i) {
          client->client.sendNumbers("Mount", "TELESCOPE_TIMED_GUIDE_WE",
                                     {{"TIMED_GUIDE_W", 100.0 + i}, {"TIMED_GUIDE_E", 0.0}});
        }
        return client->losses > 0;
      },
      60s);
  ASSERT_TRUE(dropped) << client->allLines();
  EXPECT_EQ(client->linesWith("dropped the connection to the INDI server at localhost:" +
                              std::to_string(server.port())),
            1)
      << client->allLines();
  EXPECT_FALSE(client->client.isServerConnected());
  // Connected again to the same deaf server, the client goes when asked: the test ends.
  ASSERT_TRUE(waitUntil([&] { return server.connections() >= 1; }, 5s));
  client.reset();
  SUCCEED();
}

// The server closes, with a reset, while pulses are being sent: the writes that follow fail
// (no SIGPIPE ends this process), the loss is said, and the client connects again.
TEST(IndiHostileServer, AServerClosingDuringThePulses) {
  const std::string mount =
      "<defNumberVector device='Mount' name='TELESCOPE_TIMED_GUIDE_WE' perm='rw'>"
      "<defNumber name='TIMED_GUIDE_W' min='0' max='60000'>0</defNumber>"
      "<defNumber name='TIMED_GUIDE_E' min='0' max='60000'>0</defNumber>"
      "</defNumberVector>\n";
  // What the second server must hear whole: the members the request named at its values.
  const std::string pulse =
      "<newNumberVector device='Mount' name='TELESCOPE_TIMED_GUIDE_WE'>\n"
      "  <oneNumber name='TIMED_GUIDE_W'>0</oneNumber>\n"
      "  <oneNumber name='TIMED_GUIDE_E'>1.5</oneNumber>\n</newNumberVector>\n";
  std::atomic<bool> heard{false};
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    peer.send(mount);
    if (server.connections() == 1) {
      if (peer.waitFor("<newNumberVector")) peer.reset();
      return;
    }
    if (peer.waitFor(pulse)) heard = true;
    peer.holdOpen();
  });
  Client client(server.port(), 200ms);
  int connects = 0;
  QObject::connect(&client.client, &IndiClient::serverConnected, [&] { ++connects; });
  ASSERT_TRUE(waitUntil(
      [&] { return client.client.property("Mount", "TELESCOPE_TIMED_GUIDE_WE") != nullptr; }, 20s));
  ASSERT_TRUE(waitUntil(
      [&] {
        client.client.sendNumbers("Mount", "TELESCOPE_TIMED_GUIDE_WE",
                                  {{"TIMED_GUIDE_W", 250.0}, {"TIMED_GUIDE_E", 0.0}});
        return client.losses > 0;
      },
      20s))
      << client.allLines();
  ASSERT_TRUE(waitUntil(
      [&] {
        return connects == 2 &&
               client.client.property("Mount", "TELESCOPE_TIMED_GUIDE_WE") != nullptr;
      },
      20s));
  client.client.sendNumbers("Mount", "NOT_DEFINED", {{"X", 1.0}});  // dropped: never defined
  client.client.sendNumbers("Mount", "TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_E", 1.5}});
  EXPECT_TRUE(waitUntil([&] { return heard.load(); }, 20s));
}

// A driver that talks without end: every message is posted once, the client keeps only the
// last few, and the properties after the flood still come.
TEST(IndiHostileServer, AFloodOfMessagesKeepsABoundedFew) {
  constexpr int kMessages = 50000;
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    std::string batch;
    for (int i = 0; i < kMessages; ++i) {
      batch += "<message device='Mount' timestamp='2026-12-25T00:00:00' message='message " +
               std::to_string(i) + " " + std::string(200, 'x') + "'/>\n";
      if (batch.size() > (1u << 20)) {
        if (!peer.send(batch)) return;
        batch.clear();
      }
    }
    peer.send(batch + kSentinel);
    peer.holdOpen();
  });
  Client client(server.port());
  int posted = 0;
  std::string last;
  QObject::connect(&client.client, &IndiClient::messageReceived,
                   [&](const QString&, const QString& text) {
                     ++posted;
                     last = text.toStdString();
                   });
  ASSERT_TRUE(waitUntil([&] { return client.sawSentinel(); }, 60s)) << client.allLines();
  EXPECT_EQ(posted, kMessages);
  EXPECT_EQ(client.client.messagesReceived(), static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(client.client.messages().size(), IndiClient::kKeptMessages);
  EXPECT_EQ(last.substr(0, 14), "message 49999 ");
  EXPECT_EQ(client.client.messages().back().substr(0, 21), "Mount: message 49999 ");
}

// 100,000 properties on one device: a thousand are kept, one line says so, and the camera's
// device defined after them is there.
TEST(IndiHostileServer, AHundredThousandPropertiesOnADeviceAreBounded) {
  ScriptedIndiServer server([&](Peer& peer) {
    if (!peer.waitFor("<getProperties")) return;
    std::string batch;
    for (int i = 0; i < 100000; ++i) {
      batch += "<defNumberVector device='Junk' name='P" + std::to_string(i) +
               "' state='Idle' perm='ro'><defNumber name='V'>1</defNumber></defNumberVector>\n";
      if (batch.size() > (1u << 20)) {
        if (!peer.send(batch)) return;
        batch.clear();
      }
    }
    peer.send(batch + kCcdDefinitions + kSentinel);
    peer.holdOpen();
  });
  Client client(server.port());
  int defined = 0;
  QObject::connect(&client.client, &IndiClient::propertyDefined,
                   [&](const IndiProperty& p) { defined += p.device == "Junk" ? 1 : 0; });
  ASSERT_TRUE(waitUntil([&] { return client.sawSentinel(); }, 60s)) << client.allLines();
  EXPECT_EQ(defined, 1000);
  EXPECT_NE(client.client.property("CCD", "CCD_EXPOSURE"), nullptr);
  EXPECT_EQ(client.linesWith("more than 1000 properties on one device"), 1) << client.allLines();
}

}  // namespace
}  // namespace astreval
