// A real Server on a temporary database that starts from a world the test builds. Requests run
// in process through Server::handle_at at instants the test chooses, exactly as a transport
// runs them, and what is stored can be read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "fixtures.hpp"
#include "request.hpp"
#include "frame/server.hpp"
#include "frame/store.hpp"
#include "world/world.hpp"

namespace brevane_server::testing {

class SeededServer {
 public:
  // Opens a server on a fresh database, then stores `world` as its world row, as a running
  // server would have left it (no restart repair).
  explicit SeededServer(const World& world) {
    auto opened = Server::open(path());
    EXPECT_TRUE(opened.ok()) << opened.error().joined();
    if (!opened.ok()) return;
    server_.emplace(std::move(opened).value());
    store(world);
  }

  void store(const World& world) {
    auto text = serialize_world(world);
    EXPECT_TRUE(text.ok());
    if (text.ok()) {
      Database& db = server_->database();
      EXPECT_TRUE(fixtures::committed(db, [&] { return write_world_row(db, *text); }).ok());
    }
  }

  Server& server() { return *server_; }
  std::string path() const { return (dir_.path() / "world.sqlite").string(); }

  // One request as `pilot` (none: without a session) at `now_ms`.
  brevane_protocol::Response run(const std::optional<std::string>& pilot, brevane_protocol::Request request,
                                 std::uint64_t now_ms) {
    PilotSlot session = pilot;
    return server_->handle_at(session, std::move(request), now_ms);
  }
  // The same from a request's line form; an unreadable line fails the test.
  brevane_protocol::Response run(const std::optional<std::string>& pilot, std::string_view line,
                                 std::uint64_t now_ms) {
    auto request = brevane_protocol::read_request_json(line);
    EXPECT_TRUE(request.ok()) << line;
    if (!request.ok()) return brevane_protocol::Response::error("unreadable request in test");
    return run(pilot, std::move(request).value(), now_ms);
  }

  // The stored world row and ledger rows, read through the server's own connection.
  std::string world_text() {
    auto text = read_world_row(server_->database());
    return text.ok() ? *text : "";
  }
  World world() {
    auto world = read_world_json(world_text());
    EXPECT_TRUE(world.ok());
    return world.ok() ? std::move(world).value() : World{};
  }
  std::vector<brevane_protocol::LedgerEntry> ledger() {
    auto entries = load_entries(server_->database(), true);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? std::move(entries).value() : std::vector<brevane_protocol::LedgerEntry>{};
  }

 private:
  brevane_testing::TempDir dir_;
  std::optional<Server> server_;
};

// The view of `name` in a reply's snapshot; fails the test when it is not there.
inline const brevane_protocol::PilotView* pilot_in(const brevane_protocol::Response& reply, std::string_view name) {
  if (!reply.snapshot) return nullptr;
  for (const auto& pilot : reply.snapshot->pilots) {
    if (pilot.name == name) return &pilot;
  }
  return nullptr;
}

}  // namespace brevane_server::testing
