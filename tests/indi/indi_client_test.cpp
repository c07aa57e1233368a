// SPDX-License-Identifier: GPL-3.0-or-later
// The connection to a real indiserver: devices and properties by name, requests, and what
// happens when the server is missing, killed and back.
#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>
#include <chrono>

#include "indi/indi_client.h"
#include "tests/support/indi_server.h"
#include "tests/support/wait_until.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::IndiServer;
using testing::waitUntil;

const std::string kMount = "Telescope Simulator";

TEST(IndiClient, SeesTheServersDevicesAndConnectsOne) {
  IndiServer server{{"indi_simulator_telescope"}};
  IndiClient client("localhost", server.port());
  QThread* const guiThread = QThread::currentThread();
  bool callbacksOnGuiThread = true;
  QObject::connect(&client, &IndiClient::propertyDefined, [&](const IndiProperty&) {
    if (QThread::currentThread() != guiThread) callbacksOnGuiThread = false;
  });
  client.start();

  // The driver defines its properties one after another: wait for both that are read here.
  ASSERT_TRUE(waitUntil(
      [&] {
        return client.property(kMount, "CONNECTION") != nullptr &&
               client.property(kMount, "DRIVER_INFO") != nullptr;
      },
      10s))
      << server.log();
  EXPECT_TRUE(client.isServerConnected());
  EXPECT_EQ(client.devices(), std::vector<std::string>{kMount});
  EXPECT_FALSE(client.deviceConnected(kMount));
  const IndiProperty* info = client.property(kMount, "DRIVER_INFO");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->element("DRIVER_EXEC"), nullptr);
  EXPECT_EQ(info->element("DRIVER_EXEC")->text, "indi_simulator_telescope");

  client.connectDevice(kMount);
  ASSERT_TRUE(waitUntil([&] { return client.property(kMount, "GUIDE_RATE") != nullptr; }, 10s));
  EXPECT_TRUE(client.deviceConnected(kMount));
  // A number request reaches the driver, which sends the new values back.
  client.sendNumbers(kMount, "GUIDE_RATE", {{"GUIDE_RATE_WE", 0.3}, {"GUIDE_RATE_NS", 0.7}});
  ASSERT_TRUE(waitUntil(
      [&] {
        const IndiElement* ns = client.property(kMount, "GUIDE_RATE")->element("GUIDE_RATE_NS");
        return ns != nullptr && std::abs(ns->number - 0.7) < 1e-9;
      },
      10s));
  EXPECT_NEAR(client.property(kMount, "GUIDE_RATE")->element("GUIDE_RATE_WE")->number, 0.3, 1e-9);
  EXPECT_TRUE(callbacksOnGuiThread);
}

TEST(IndiClient, NoServerFailsWithoutBlockingAndConnectsWhenOneStarts) {
  // A port nothing listens on yet; the server comes up there later.
  const int port = testing::freeLocalPort();
  IndiClient client("localhost", port, nullptr, 1000ms);
  int failures = 0;
  QObject::connect(&client, &IndiClient::connectFailed, [&] { ++failures; });
  // The window's thread keeps running its timers while the client waits for a server.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  client.start();

  ASSERT_TRUE(waitUntil([&] { return failures >= 2; }, 10s));
  EXPECT_FALSE(client.isServerConnected());
  EXPECT_GT(ticks, 10);
  client.sendNumbers(kMount, "GUIDE_RATE", {{"GUIDE_RATE_WE", 0.3}});  // dropped, no harm

  IndiServer server({"indi_simulator_telescope"}, port);
  EXPECT_TRUE(waitUntil([&] { return client.hasDevice(kMount); }, 10s)) << server.log();
  EXPECT_TRUE(client.isServerConnected());
}

TEST(IndiClient, ServerKilledIsReportedAndTheClientReconnectsWhenItIsBack) {
  IndiServer server{{"indi_simulator_telescope"}};
  IndiClient client("localhost", server.port(), nullptr, 1000ms);
  int connects = 0;
  int losses = 0;
  QObject::connect(&client, &IndiClient::serverConnected, [&] { ++connects; });
  QObject::connect(&client, &IndiClient::serverDisconnected, [&] { ++losses; });
  client.start();
  ASSERT_TRUE(waitUntil([&] { return client.hasDevice(kMount); }, 10s)) << server.log();
  EXPECT_EQ(connects, 1);

  server.kill();
  ASSERT_TRUE(waitUntil([&] { return losses == 1; }, 10s));
  EXPECT_FALSE(client.isServerConnected());
  EXPECT_FALSE(client.hasDevice(kMount));  // what was known of the server is gone with it
  EXPECT_EQ(client.property(kMount, "CONNECTION"), nullptr);

  server.start();
  ASSERT_TRUE(waitUntil([&] { return client.hasDevice(kMount); }, 10s)) << server.log();
  EXPECT_EQ(connects, 2);
  client.connectDevice(kMount);
  EXPECT_TRUE(waitUntil([&] { return client.deviceConnected(kMount); }, 10s));
}

}  // namespace
}  // namespace astreval
