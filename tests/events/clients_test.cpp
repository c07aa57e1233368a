// SPDX-License-Identifier: GPL-3.0-or-later
// Many clients at once, and a client that never reads: none of them may hold up a frame or
// make the others miss a message.
#include <gtest/gtest.h>

#include <memory>

#include "tests/events/event_rig.h"

namespace astreval::testing {
namespace {

TEST(Clients, SixteenClientsHearTheSameNight) {
  EventRig rig;
  rig.start();
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  std::vector<ProtocolClient*> all;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<ProtocolClient>(rig.port()));
    all.push_back(clients.back().get());
  }
  ASSERT_TRUE(pumpUntil(all, [&] {
    for (ProtocolClient* c : all) {
      if (!c->has("AppState")) return false;
    }
    return rig.server->clientCount() == 16;
  }));
  for (ProtocolClient* c : all) c->events.clear();
  // Any one of them drives; all of them hear it.
  const int id = clients[5]->request("guide", QJsonArray{settle(2.0, 0.5, 30.0)});
  ASSERT_TRUE(rig.framesUntil(
      all,
      [&] {
        for (ProtocolClient* c : all) {
          if (!c->has("SettleDone")) return false;
        }
        return true;
      },
      700));
  EXPECT_EQ(clients[5]->answers.at(id).value("result").toInt(-1), 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->events, all[0]->events) << "client " << i;  // the same lines, in order
    EXPECT_TRUE(all[i]->badLines.empty());
    EXPECT_EQ(all[i]->answers.empty(), i != 5);  // answers go to the asker only
  }
  EXPECT_GE(all[0]->named("GuideStep").size(), 5u);
  EXPECT_EQ(rig.server->droppedClients(), 0u);
}

TEST(Clients, ClientThatNeverReadsIsDroppedAndTheOthersGetEverything) {
  std::vector<std::string> reported;
  EventServer server(ErrorReport("astreval", [&](const std::string& l) { reported.push_back(l); }));
  ASSERT_TRUE(server.listen({QHostAddress(QHostAddress::LocalHost), 0}));
  ProtocolClient stuck(server.port(), 4096);  // connects, never reads
  ProtocolClient reader(server.port());
  ASSERT_TRUE(pumpUntil({&reader}, [&] { return server.clientCount() == 2; }));

  // Lines of 16 KiB until the stuck one is dropped; bounded, so a server that lets its
  // queue grow for ever fails here instead of eating the memory.
  const QByteArray line = "{\"Event\":\"Filler\",\"x\":\"" + QByteArray(16 * 1024, 'y') + "\"}";
  const std::size_t maxLines =
      4 * (EventServer::kMaxQueuedBytes + 16 * 1024 * 1024) / static_cast<std::size_t>(line.size());
  std::size_t sent = 0;
  while (server.droppedClients() == 0 && sent < maxLines) {
    server.broadcast(line);
    ++sent;
    reader.read();  // the reading client keeps up
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(server.droppedClients(), 1u);
  ASSERT_TRUE(pumpUntil({&reader}, [&] { return !reported.empty(); }));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("does not read"), std::string::npos);
  EXPECT_EQ(server.clientCount(), 1u);
  for (int i = 0; i < 10; ++i) server.broadcast(line);
  ASSERT_TRUE(pumpUntil({&reader}, [&] { return reader.events.size() == sent + 10; }));
  EXPECT_TRUE(reader.badLines.empty());
}

}  // namespace
}  // namespace astreval::testing
