// Starts of the real server that fail on a port: exit status 1, nothing on standard output, and
// the folder exactly as it was, a new database never made and a stored world never repaired.
// And what binding before the database opens must keep: a second start of a running server
// hears that its database is owned, and a client that connects while the world opens is served.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "frame/sqlite.hpp"
#include "net/tcp.hpp"
#include "world/world.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_protocol::Response;
using brevane_testing::folder_contents;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;
using namespace brevane_server::testing;

const std::string kDb = "data/brevane.sqlite";

// A port on 127.0.0.1 that this test listens on while the object lives.
class BusyPort {
 public:
  BusyPort() {
    auto bound = bind_listener("127.0.0.1:0");
    EXPECT_TRUE(bound.ok());
    if (bound.ok()) socket_ = std::move(bound).value();
    auto address = local_address(socket_);
    EXPECT_TRUE(address.ok());
    if (address.ok()) address_ = std::move(address).value();
  }
  const std::string& address() const { return address_; }

 private:
  Socket socket_;
  std::string address_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::string free_address() {
  BusyPort taken;
  return taken.address();
}

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A world whose server was killed while a pilot's ship flew: its commits are in the -wal file,
// and the next start that opens it brings the ship to rest.
void kill_a_server_while_a_ship_flies(const fs::path& db) {
  ServerProcess server(db, {}, "killed");
  ASSERT_TRUE(server.started()) << server.process().err();
  LineClient client(server.port());
  ASSERT_TRUE(ask(client, connect_line("flyer")).ok);
  ASSERT_TRUE(ask(client, R"({"command":"undock"})").ok);
  const Response fly = ask(client, R"({"command":"navigate","mode":{"mode":"fly_to","position":[-4500.0,900000.0,0.0]}})");
  ASSERT_TRUE(fly.ok) << fly.message;
  ASSERT_TRUE(poll(client, [](const Response& r) {
    const auto& flight = view_of(r, "flyer").flight;
    return flight && flight->velocity != brevane_protocol::Vec3{};
  }));
  server.process().kill();
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
}

// The stored flight of `pilot` in the database that `data` holds, read from a copy of the folder,
// since reading the database itself could fold its log in.
std::optional<brevane_protocol::FlightState> stored_flight(const fs::path& data, const std::string& pilot) {
  TempDir scratch;
  fs::copy(data, scratch.path() / "data", fs::copy_options::recursive);
  auto world = read_world_json(read_stored_rows(scratch.path() / kDb).world);
  EXPECT_TRUE(world.ok());
  if (!world.ok() || !world->pilots.contains(pilot)) return std::nullopt;
  return world->pilots.at(pilot).view.flight;
}

TEST(FailedStartE2eTest, APortThatCannotBeHadLeavesTheFolderAsItWas) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path fresh = dir.path() / "fresh";
  const fs::path killed = dir.path() / "killed";
  for (const fs::path& folder : {logs, fresh, killed}) fs::create_directories(folder);
  kill_a_server_while_a_ship_flies(killed / kDb);
  if (HasFatalFailure()) return;

  const BusyPort busy;
  const std::string free = free_address();
  struct Start {
    const char* name;
    std::vector<std::string> ports;
    std::string refused;  // the address the error names
  };
  const Start starts[] = {
      {"--bind on a port in use", {"--bind", busy.address()}, busy.address()},
      {"--ws-bind on a port in use", {"--bind", "127.0.0.1:0", "--ws-bind", busy.address()}, busy.address()},
      {"both on one port", {"--bind", free, "--ws-bind", free}, free},
  };
  for (const fs::path& folder : {fresh, killed}) {
    const auto before = folder_contents(folder);
    for (const Start& start : starts) {
      SCOPED_TRACE(folder.filename().string() + ", " + start.name);
      std::vector<std::string> args = start.ports;
      args.insert(args.end(), {"--db", kDb});
      Process server(brevane_testing::server_binary(), args, logs, "start", folder);
      const ProcessResult result = server.wait();
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "") << "it said it listened";
      EXPECT_EQ(result.err.rfind("Error: cannot listen on " + start.refused + "\n", 0), 0u) << result.err;
      EXPECT_TRUE(folder_contents(folder) == before) << "the folder changed";
    }
  }
  const auto flight = stored_flight(killed / "data", "flyer");
  ASSERT_TRUE(flight.has_value());
  EXPECT_TRUE(flight->mode.is<brevane_protocol::NavigationMode::FlyTo>());
  EXPECT_NE(flight->velocity, brevane_protocol::Vec3{}) << "the ship was brought to rest";
}

// The database is looked at before the ports are bound: starting a running server a second time,
// on its own port, says that the database is owned, which is the fault to mend.
TEST(FailedStartE2eTest, ASecondStartOnTheSameDatabaseAndPortHearsThatTheDatabaseIsOwned) {
  TempDir dir;
  const fs::path db = dir.path() / kDb;
  ServerProcess first(db);
  ASSERT_TRUE(first.started()) << first.process().err();
  Process second(brevane_testing::server_binary(),
                 {"--bind", "127.0.0.1:" + std::to_string(first.port()), "--db", db.string()}, dir.path(), "second");
  const ProcessResult result = second.wait();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: cannot open world database " + db.string() +
                                 "\n\nCaused by:\n    0: world database is already owned by another server (or "
                                 "ownership lock is unavailable)\n",
                             0),
            0u)
      << result.err;
  EXPECT_TRUE(first.process().running());
}

// A client that connects while the world opens waits, and is served once the server runs; the
// server says it listens only once the world is open. Another program's write transaction holds
// the open up meanwhile (within the 5 s that the server waits for it).
TEST(FailedStartE2eTest, AClientThatConnectsWhileTheWorldOpensIsServedOnceItIsOpen) {
  TempDir dir;
  const fs::path db = dir.path() / kDb;
  store_world(db, default_world());
  std::optional<Database> writer;
  {
    auto opened = Database::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    writer.emplace(std::move(opened).value());
  }
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").ok());

  const std::string address = free_address();
  Process server(brevane_testing::server_binary(), {"--bind", address, "--db", db.string()}, dir.path());
  std::optional<LineClient> client;
  ASSERT_TRUE(eventually([&] {
    client.emplace(port_of(address));
    return client->connected() || !server.running();
  }));
  ASSERT_TRUE(client->connected()) << server.err();
  EXPECT_EQ(server.out(), "") << "it said it listened before the world was open";
  ASSERT_TRUE(client->send_raw(connect_line("early") + "\n"));

  writer.reset();  // its transaction rolls back
  const Reply reply(client->read_line().value_or(""));
  EXPECT_TRUE(reply.ok()) << reply.text << server.err();
  EXPECT_EQ(server.out(), "Brevane server listening on " + address + "\n");
}

}  // namespace
}  // namespace brevane_server
