// The public door as players and operators meet it: the real brevane-server with --ws-bind,
// Debian's python3-websockets as the player's client, openssl s_client, and the server's own
// readiness probe, in plain text and under TLS with certificates made by the openssl command.
// The door budgets each client address, so each role comes from a loopback address of its own
// (127.0.0.2, 127.0.0.3, ...), as different clients would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "reply.hpp"
#include "net/rate_limits.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_testing::connect_loopback_from;
using brevane_testing::LineClient;
using brevane_testing::Process;
using brevane_testing::ProcessResult;
using brevane_testing::ServerProcess;
using brevane_testing::TempDir;

const std::string READY =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n"
    "Cache-Control: no-store\r\n\r\n{\"simulation_ready\":true}";

const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

std::string connect_json(const std::string& pilot) {
  return R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":")" + pilot + "\"}";
}

// Sends `bytes` on a fresh loopback connection from `source`, ends its sending side, and
// returns all that comes back until the server closes.
std::string round_trip(int port, const std::string& bytes, const char* source) {
  LineClient client(port, source);
  if (!client.connected() || !client.send_raw(bytes)) return "<no connection>";
  client.shutdown_write();
  return client.read_to_end();
}

std::string upgrade(const std::string& target, const std::string& origin_line = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         origin_line + "\r\n";
}

class WebSocketE2eTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--ws-bind", "127.0.0.1:0"});
    server_.emplace(dir_.path() / "data" / "world.sqlite", extra);
    ASSERT_TRUE(server_->started()) << server_->process().err();
  }

  // Waits, a bounded while, for the first successful tick's readiness answer, asking from an
  // address that the test uses for nothing else. Attempts are spaced so that they leave most
  // of the listener's shared accept tokens to the test.
  std::string await_ready() {
    std::string answer;
    for (int attempt = 0; attempt < 100; ++attempt) {
      answer = round_trip(server_->ws_port(), HEALTH, "127.0.0.100");
      if (answer == READY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
  }

  // The python player: one line per reply on standard output.
  ProcessResult play(const std::string& url, std::vector<std::string> options, const std::vector<std::string>& requests,
                     const std::string& name = "player") {
    std::vector<std::string> args = {std::string(BREVANE_TESTS_DIR) + "/ws_client.py"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    args.insert(args.end(), requests.begin(), requests.end());
    Process client("/usr/bin/python3", args, dir_.path(), name);
    return client.wait(std::chrono::seconds(60));
  }

  ProcessResult run(const std::string& program, const std::vector<std::string>& args, const std::string& name) {
    Process process(program, args, dir_.path(), name);
    return process.wait(std::chrono::seconds(30));
  }

  // The readiness probe always comes from 127.0.0.1, whose budget is 4 connections at once
  // and one a second: a probe the door turned away is run again a second later.
  ProcessResult probe(const std::string& ca, const std::string& server_name, const std::string& name = "probe") {
    ProcessResult result;
    for (int attempt = 0; attempt < 10; ++attempt) {
      result = run(brevane_testing::server_binary(),
                   {"--tls-health", "127.0.0.1:" + std::to_string(server_->ws_port()), "--tls-ca", ca,
                    "--tls-server-name", server_name},
                   name);
      const bool turned_away = result.err == "Error: TLS peer closed the connection\n" ||
                               result.err == "Error: Connection reset by peer\n";
      if (!turned_away) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return result;
  }

  // The command client and the verifier over the line protocol.
  ProcessResult brevane_status() {
    return run(BREVANE_CLIENT_BINARY, {"--server", "127.0.0.1:" + std::to_string(server_->port()), "status"},
               "client");
  }
  ProcessResult verify() {
    return run(BREVANE_VERIFIER_BINARY, {"--server", "127.0.0.1:" + std::to_string(server_->port())}, "verifier");
  }

  // A CA and a certificate for localhost and 127.0.0.1 that it signed, named after `name`.
  void make_certificate(const std::string& name) {
    const std::string d = dir_.path().string() + "/" + name;
    std::ofstream(d + ".ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> commands = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "-ca.key",
         "-out", d + "-ca.pem", "-days", "2", "-subj", "/CN=" + name + " test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + ".key", "-out",
         d + ".csr", "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", d + ".csr", "-CA", d + "-ca.pem", "-CAkey", d + "-ca.key", "-CAcreateserial", "-out",
         d + ".pem", "-days", "2", "-extfile", d + ".ext"},
    };
    for (const auto& command : commands) {
      const ProcessResult made = run("/usr/bin/openssl", command, "openssl");
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  std::optional<ServerProcess> server_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// The replies' ok and message, one "ok: message" per reply.
std::vector<std::string> outcomes(const std::string& out) {
  std::vector<std::string> result;
  for (const std::string& line : lines_of(out)) {
    auto reply = brevane_protocol::read_response_json(line);
    result.push_back(reply.ok() ? std::string(reply->ok ? "ok" : "refused") + ": " + reply->message : "<unreadable>");
  }
  return result;
}

TEST_F(WebSocketE2eTest, APlayerPlaysAndExportsInPlainText) {
  start({});
  EXPECT_EQ(await_ready(), READY);

  const std::string url = "ws://127.0.0.1:" + std::to_string(server_->ws_port()) + "/ws";
  const std::string saved = path("ledger.json");
  const ProcessResult played =
      play(url, {"--source", "127.0.0.2", "--save-ledger", saved},
           {connect_json("wsplayer"), R"({"command":"snapshot"})", R"({"command":"place_sell","units":5,"unit_price":3})",
            R"({"command":"buy","order_id":1,"units":1})", R"({"command":"export_ledger"})"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  EXPECT_EQ(outcomes(played.out),
            (std::vector<std::string>{"ok: Connected", "ok: Snapshot", "refused: insufficient ore",
                                      "refused: order not found", "ok: Snapshot"}));
  auto created = brevane_protocol::read_response_json(lines_of(played.out).at(0));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->resume_token.value_or("").size(), 64u);

  // The export the player saved checks out against the hash chain and the economic rules.
  const ProcessResult verified = run(BREVANE_VERIFIER_BINARY, {"--file", saved}, "verifier");
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  // Only the exact origins; a browser that sends none is let in.
  const ProcessResult built_in =
      play(url, {"--source", "127.0.0.3", "--origin", "https://play.brevane.example"}, {R"({"command":"snapshot"})"});
  EXPECT_EQ(outcomes(built_in.out), std::vector<std::string>{"ok: Snapshot"}) << built_in.err;
  const ProcessResult slash =
      play(url, {"--source", "127.0.0.3", "--origin", "https://play.brevane.example/"}, {R"({"command":"snapshot"})"});
  EXPECT_EQ(slash.exit_code, 1);
  EXPECT_NE(slash.err.find("403"), std::string::npos) << slash.err;

  const int port = server_->ws_port();
  EXPECT_EQ(round_trip(port, upgrade("/ws?token=1"), "127.0.0.4"),
            "HTTP/1.1 404 Not Found\r\n\r\nWebSocket endpoint is /ws");
  EXPECT_EQ(round_trip(port, upgrade("/ws", "Origin: https://PLAY.brevane.example\r\n"), "127.0.0.4"),
            "HTTP/1.1 403 Forbidden\r\n\r\nOrigin not permitted");

  // The operator reads who each refused connection was and why it ended.
  const auto refused_line = [](const std::string& line) {
    const std::string head = "WebSocket connection ended for 127.0.0.4:";
    const std::string tail = ": WebSocket handshake rejected";
    if (line.size() <= head.size() + tail.size() || line.rfind(head, 0) != 0) return false;
    if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
  };
  const auto refusals = [&] {
    const std::vector<std::string> lines = lines_of(server_->process().err());
    return std::count_if(lines.begin(), lines.end(), refused_line);
  };
  EXPECT_TRUE(testing::eventually([&] { return refusals() >= 2; })) << server_->process().err();
}

// One client opening connections as fast as it can and keeping every one the server lets in:
// it holds no more than its address's eight, and meanwhile another address gets /health
// answered and plays, and the operator's tools get in.
TEST_F(WebSocketE2eTest, OneGreedyAddressLeavesTheDoorOpenToEveryoneElse) {
  start({});
  ASSERT_EQ(await_ready(), READY);
  const int port = server_->ws_port();
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::vector<std::unique_ptr<LineClient>> held;
  std::thread greedy([&] {
    while (!stop) {
      auto client = std::make_unique<LineClient>(port, "127.0.0.2");
      ++attempts;
      // A refused connection is closed at once; an admitted one is answered and kept open.
      if (!client->send_raw(upgrade("/ws"))) continue;
      const std::optional<std::string> answer = client->read_line(std::chrono::seconds(5));
      if (answer && answer->rfind("HTTP/1.1 101 ", 0) == 0) held.push_back(std::move(client));
    }
  });
  while (attempts < 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(port, HEALTH, "127.0.0.3"), READY) << "readiness " << i;
  const ProcessResult played = play("ws://127.0.0.1:" + std::to_string(port) + "/ws", {"--source", "127.0.0.4"},
                                    {connect_json("bystander"), R"({"command":"snapshot"})"});
  EXPECT_EQ(outcomes(played.out), (std::vector<std::string>{"ok: Connected", "ok: Snapshot"})) << played.err;
  const ProcessResult status = brevane_status();
  EXPECT_EQ(status.exit_code, 0) << status.err;
  const ProcessResult verified = verify();
  EXPECT_EQ(verified.exit_code, 0) << verified.err;

  const int before = attempts;
  while (attempts < before + 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  greedy.join();
  EXPECT_GE(held.size(), 4u) << "its first burst";
  EXPECT_LE(held.size(), 8u) << "of " << attempts << " attempts";
}

// One client makes five pilots in a row and is then held to its own sign-up budget, which
// spends nothing shared: once the shared bucket has a token again, it still goes to another
// address. The cap on pilots counts every pilot of the world, the one made over the private
// port too.
TEST_F(WebSocketE2eTest, AnAddressSignsUpFiveAndThenLeavesTheRestToOthers) {
  start({"--ws-max-pilots", "7"});
  LineClient line(server_->port());
  auto made = brevane_protocol::read_response_json(line.request(connect_json("operator")));
  ASSERT_TRUE(made.ok() && made->ok);

  const std::string url = "ws://127.0.0.1:" + std::to_string(server_->ws_port()) + "/ws";
  const std::string rate = "refused: public registration rate exceeded; retry later";
  std::vector<std::string> six;
  for (int i = 1; i <= 6; ++i) six.push_back(connect_json("first" + std::to_string(i)));
  const ProcessResult first = play(url, {"--source", "127.0.0.2"}, six);
  EXPECT_EQ(outcomes(first.out), (std::vector<std::string>{"ok: Connected", "ok: Connected", "ok: Connected",
                                                           "ok: Connected", "ok: Connected", rate}))
      << first.err;

  // The shared bucket gives one token back every 12 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(12500));
  const ProcessResult again = play(url, {"--source", "127.0.0.2"}, {connect_json("first7")});
  EXPECT_EQ(outcomes(again.out), std::vector<std::string>{rate}) << again.err;
  const ProcessResult other = play(url, {"--source", "127.0.0.3"}, {connect_json("second")});
  EXPECT_EQ(outcomes(other.out), std::vector<std::string>{"ok: Connected"}) << other.err;

  const ProcessResult full = play(url, {"--source", "127.0.0.4"}, {connect_json("third")});
  EXPECT_EQ(outcomes(full.out), std::vector<std::string>{"refused: public world registration capacity reached"})
      << "seven pilots, one of them made over plain TCP\n" << full.err;
}

// Plain TCP has the last 8 of the 64 slots to itself, so the operator's tools get in however
// many public clients there are; when every slot is taken, they say so.
TEST_F(WebSocketE2eTest, TheOperatorKeepsAReserveAndIsToldWhenTheServerIsFull) {
  start({});
  std::vector<std::unique_ptr<LineClient>> lines;
  // A reply proves the server took the connection and holds its slot. The slot of a tool that
  // just ended is free once the server has seen the end of its connection, a moment later.
  auto hold_lines = [&](std::size_t total) {
    for (int attempt = 0; lines.size() < total && attempt < 200; ++attempt) {
      auto line = std::make_unique<LineClient>(server_->port());
      if (line->request("x").empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), total);
  };
  hold_lines(56);
  EXPECT_EQ(round_trip(server_->ws_port(), upgrade("/ws"), "127.0.0.2"), "") << "no WebSocket in the reserve";
  const ProcessResult status = brevane_status();
  EXPECT_EQ(status.exit_code, 0) << status.err;
  const ProcessResult verified = verify();
  EXPECT_EQ(verified.exit_code, 0) << verified.err;

  hold_lines(64);
  // The connection is closed unread, so the tools see its end or, when their request was
  // already in, a reset; either way they say that no reply came and what may cause that.
  const auto closed_unanswered = [](const std::string& err, const std::string& front) {
    const std::string unheard = front + "closed without a reply (a server at its connection limit does this)";
    return err == unheard + "\n" || err == unheard + ": Connection reset by peer\n";
  };
  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  const ProcessResult refused = brevane_status();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(closed_unanswered(refused.err, "Brevane: server disconnected: " + address + ": ")) << refused.err;
  const ProcessResult unverified = verify();
  EXPECT_EQ(unverified.exit_code, 1);
  EXPECT_TRUE(closed_unanswered(unverified.err, "VERIFICATION FAILED: connect to ledger server: " + address + ": "))
      << unverified.err;

  // The slot is free once the server has seen the end of one connection.
  lines.pop_back();
  ProcessResult again;
  for (int attempt = 0; attempt < 50; ++attempt) {
    again = brevane_status();
    if (again.exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

TEST_F(WebSocketE2eTest, TlsServesPlayersProbesAndARenewedCertificate) {
  make_certificate("first");
  make_certificate("second");
  const std::string cert = path("served.pem");
  const std::string key = path("served.key");
  fs::copy_file(path("first.pem"), cert);
  fs::copy_file(path("first.key"), key);
  start({"--tls-cert", cert, "--tls-key", key});
  const std::string port = std::to_string(server_->ws_port());

  // The probe succeeds once the first tick is in; before it, the server says it is not ready.
  ProcessResult ready;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ready = probe(path("first-ca.pem"), "localhost");
    if (ready.exit_code == 0) break;
    ASSERT_EQ(ready.err, "Error: simulation is not ready\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_EQ(ready.out + ready.err, "");

  const ProcessResult played = play("wss://localhost:" + port + "/ws", {"--source", "127.0.0.2", "--ca", path("first-ca.pem")},
                                    {connect_json("tlsplayer"), R"({"command":"snapshot"})",
                                     R"({"command":"export_ledger"})"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  EXPECT_EQ(outcomes(played.out), (std::vector<std::string>{"ok: Connected", "ok: Snapshot", "ok: Snapshot"}));

  struct ProbeCase {
    const char* name;
    std::string ca;
    std::string server_name;
    int exit_code;
    std::string err;
  };
  const ProbeCase probes[] = {
      {"the right CA and the address", path("first-ca.pem"), "127.0.0.1", 0, ""},
      {"a name the certificate does not hold", path("first-ca.pem"), "other.example", 1,
       "Error: certificate verify failed\n\nCaused by:\n    hostname mismatch\n"},
      {"another CA", path("second-ca.pem"), "localhost", 1,
       "Error: certificate verify failed\n\nCaused by:\n    unable to get local issuer certificate\n"},
      {"a CA file holding only a key", path("first-ca.key"), "localhost", 1,
       "Error: certificate verify failed\n\nCaused by:\n    unable to get local issuer certificate\n"},
      {"a server name that is neither", path("first-ca.pem"), "bad name", 1, "Error: invalid dns name\n"},
  };
  for (const ProbeCase& p : probes) {
    const ProcessResult result = probe(p.ca, p.server_name);
    EXPECT_EQ(result.exit_code, p.exit_code) << p.name;
    EXPECT_EQ(result.err, p.err) << p.name;
  }

  struct ClientCase {
    const char* name;
    std::vector<std::string> options;
    std::string expected;  // a text the client prints
  };
  const ClientCase clients[] = {
      {"ALPN http/1.1 is chosen", {"-alpn", "http/1.1"}, "ALPN protocol: http/1.1"},
      {"a client without ALPN is served", {}, "Verify return code: 0 (ok)"},
      {"a client that offers only h2 is refused", {"-alpn", "h2"}, "no application protocol"},
      {"TLS 1.1 is refused", {"-tls1_1"}, "alert protocol version"},
      {"TLS 1.2 is served", {"-tls1_2"}, "Protocol  : TLSv1.2"},
  };
  int source = 10;
  for (const ClientCase& c : clients) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + port, "-bind",
                                     "127.0.0." + std::to_string(++source) + ":0", "-servername", "localhost",
                                     "-CAfile", path("first-ca.pem")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run("/usr/bin/openssl", args, "s_client");
    EXPECT_NE((result.out + result.err).find(c.expected), std::string::npos) << c.name << "\n" << result.out << result.err;
  }

  // A certificate renewed on disk is served to the next connection, without a restart.
  fs::copy_file(path("second.pem"), cert, fs::copy_options::overwrite_existing);
  fs::copy_file(path("second.key"), key, fs::copy_options::overwrite_existing);
  EXPECT_EQ(probe(path("second-ca.pem"), "localhost").exit_code, 0);
  EXPECT_EQ(probe(path("first-ca.pem"), "localhost").exit_code, 1);
}

// A player's page over wss://, from `source`, on OpenSSL's own client: it tells each way a TLS
// session can end apart, and takes a bare end of the stream for no close_notify. Without
// `open`, it stops once the TLS handshake is done, silent in its HTTP head.
class TlsPlayer {
 public:
  TlsPlayer(int port, const std::string& ca, const char* source, bool open = true)
      : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
    fd_ = connect_loopback_from(source, port);
    EXPECT_GE(fd_, 0) << source;
    const timeval patience{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    EXPECT_EQ(SSL_CTX_load_verify_locations(context_.get(), ca.c_str(), nullptr), 1);
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set1_host(ssl_.get(), "localhost");
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    EXPECT_EQ(SSL_connect(ssl_.get()), 1) << ended();
    if (!open) return;
    send(upgrade("/ws"));
    while (received_.find("\r\n\r\n") == std::string::npos && receive()) {
    }
    EXPECT_EQ(received_.rfind("HTTP/1.1 101", 0), 0u) << received_;
    received_.erase(0, received_.find("\r\n\r\n") + 4);
  }
  TlsPlayer(const TlsPlayer&) = delete;
  TlsPlayer& operator=(const TlsPlayer&) = delete;
  ~TlsPlayer() {
    ssl_.reset();
    ::close(fd_);
  }

  // Masked text frames, sent at once.
  void send_requests(const std::vector<std::string>& requests) {
    std::string frames;
    for (const std::string& request : requests) {
      EXPECT_LT(request.size(), 126u);
      frames.push_back(static_cast<char>(0x81));
      frames.push_back(static_cast<char>(0x80 | request.size()));
      const char key[4] = {0x21, 0x43, 0x65, 0x07};
      frames.append(key, 4);
      for (std::size_t i = 0; i < request.size(); ++i) frames.push_back(static_cast<char>(request[i] ^ key[i % 4]));
    }
    send(frames);
  }

  // Waits until the first `count` server frames are here.
  void await_frames(std::size_t count) {
    while (frames().size() < count && receive()) {
    }
  }

  // The server's frames, unmasked: "ok: Snapshot" for a reply, else the opcode and payload in hex.
  std::vector<std::string> frames() const {
    std::vector<std::string> seen;
    std::string_view bytes = received_;
    while (bytes.size() >= 2 && (static_cast<unsigned char>(bytes[1]) & 0x7f) < 127) {
      std::size_t size = static_cast<unsigned char>(bytes[1]) & 0x7f;
      std::size_t at = 2;
      if (size == 126) {
        if (bytes.size() < 4) break;
        size = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8) | static_cast<unsigned char>(bytes[3]);
        at = 4;
      }
      if (bytes.size() < at + size) break;
      const std::string payload(bytes.substr(at, size));
      if (bytes[0] == static_cast<char>(0x81)) {
        auto reply = brevane_protocol::read_response_json(payload);
        seen.push_back(reply.ok() ? std::string(reply->ok ? "ok" : "refused") + ": " + reply->message : "<unreadable>");
      } else {
        std::string hex;
        for (const char byte : bytes.substr(0, at + size)) {
          static constexpr char kDigits[] = "0123456789abcdef";
          if (!hex.empty()) hex += ' ';
          hex += kDigits[(static_cast<unsigned char>(byte) >> 4) & 0xf];
          hex += kDigits[static_cast<unsigned char>(byte) & 0xf];
        }
        seen.push_back(hex);
      }
      bytes.remove_prefix(at + size);
    }
    return seen;
  }

  // Reads until the TLS session ends; how it ended, then what the stream beneath did.
  std::string read_to_end() {
    while (receive()) {
    }
    std::string ending = ended();
    char byte = 0;
    const ssize_t after = ::recv(fd_, &byte, 1, 0);
    return ending + (after == 0 ? ", then the end of the stream" : ", then bytes or an error");
  }

 private:
  void send(const std::string& bytes) {
    std::size_t written = 0;
    EXPECT_EQ(SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written), 1) << ended();
  }
  bool receive() {
    char chunk[65536];
    std::size_t n = 0;
    ERR_clear_error();
    last_ = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &n);
    if (last_ != 1) return false;
    received_.append(chunk, n);
    return true;
  }
  // How the last TLS call failed.
  std::string ended() {
    switch (SSL_get_error(ssl_.get(), last_)) {
      case SSL_ERROR_ZERO_RETURN:
        return "close_notify";
      case SSL_ERROR_SSL: {
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        return std::string("TLS error: ") + (reason != nullptr ? reason : "?");
      }
      default:
        return "TLS failure " + std::to_string(SSL_get_error(ssl_.get(), last_));
    }
  }

  int fd_ = -1;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  std::string received_;
  int last_ = 1;
};

// At the stop, a player over wss:// leaves as one over ws:// does: the replies to what ran,
// a close frame 1001 "going away", then a close_notify and the end of the stream, with no TLS
// alert, whether it was idle or had requests under way.
// The probe pointed at a listener without TLS (the plain WebSocket port, the line protocol's
// port) names the address and says that it did not answer TLS, as soon as the answer comes.
TEST_F(WebSocketE2eTest, TheProbeSaysThatAPlainPortDidNotAnswerTls) {
  make_certificate("plain");
  start({});
  for (const int port : {server_->ws_port(), server_->port()}) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    SCOPED_TRACE(address);
    const ProcessResult result = run(
        brevane_testing::server_binary(),
        {"--tls-health", address, "--tls-ca", path("plain-ca.pem"), "--tls-server-name", "localhost"}, "probe");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: " + address + " did not answer TLS\n\nCaused by:\n    wrong version number\n");
    EXPECT_EQ(result.out, "");
  }
}

// The other way round: plain text at the wss:// port is answered at once with 400, as web
// servers answer plain HTTP sent to their HTTPS port. curl http:// reads it, and the command
// client and the verifier say that the address speaks HTTP/WebSocket, not that it closed
// without a reply as a full server does.
TEST_F(WebSocketE2eTest, TheWssPortAnswersPlainTextWith400SoTheToolsNameIt) {
  make_certificate("wss");
  start({"--tls-cert", path("wss.pem"), "--tls-key", path("wss.key")});
  const int port = server_->ws_port();
  const std::string told =
      "HTTP/1.1 400 Bad Request\r\n\r\nthis port speaks TLS; use wss:// for the WebSocket endpoint /ws, https:// for "
      "/health";
  EXPECT_EQ(round_trip(port, HEALTH, "127.0.0.2"), told) << "curl http://";
  EXPECT_EQ(round_trip(port, R"({"command":"snapshot"})" "\n", "127.0.0.3"), told) << "a line-protocol request";

  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string http = "invalid server response: " + address +
                           ": this address speaks HTTP/WebSocket, not the line protocol; give --server the address of "
                           "brevane-server --bind\n";
  const ProcessResult client = run(BREVANE_CLIENT_BINARY, {"--server", address, "status"}, "client");
  EXPECT_EQ(client.exit_code, 1);
  EXPECT_EQ(client.err, "Brevane: " + http);
  const ProcessResult verifier = run(BREVANE_VERIFIER_BINARY, {"--server", address}, "verifier");
  EXPECT_EQ(verifier.exit_code, 1);
  EXPECT_EQ(verifier.err, "VERIFICATION FAILED: " + http);

  // A TLS client still has the whole of its ClientHello read.
  const ProcessResult probed = probe(path("wss-ca.pem"), "localhost");
  EXPECT_TRUE(probed.exit_code == 0 || probed.err == "Error: simulation is not ready\n") << probed.err;
}

TEST_F(WebSocketE2eTest, AtTheStopTlsPlayersGetTheCloseFrameGoingAwayAndACleanTlsEnd) {
  make_certificate("stop");
  start({"--tls-cert", path("stop.pem"), "--tls-key", path("stop.key")});
  const std::string snapshot = R"({"command":"snapshot"})";
  TlsPlayer idle(server_->ws_port(), path("stop-ca.pem"), "127.0.0.2");
  idle.send_requests({snapshot});
  idle.await_frames(1);
  TlsPlayer busy(server_->ws_port(), path("stop-ca.pem"), "127.0.0.3");
  constexpr std::size_t kPipelined = 40;
  busy.send_requests(std::vector<std::string>(kPipelined, snapshot));
  busy.await_frames(1);

  server_->process().signal(SIGTERM);
  const std::string going_away = "88 02 03 e9";
  const std::string clean_end = "close_notify, then the end of the stream";
  EXPECT_EQ(idle.read_to_end(), clean_end);
  EXPECT_EQ(idle.frames(), (std::vector<std::string>{"ok: Snapshot", going_away}));
  EXPECT_EQ(busy.read_to_end(), clean_end);
  std::vector<std::string> frames = busy.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), going_away);
  frames.pop_back();
  EXPECT_GE(frames.size(), 1u);
  EXPECT_LE(frames.size(), kPipelined);
  EXPECT_EQ(frames, std::vector<std::string>(frames.size(), "ok: Snapshot"));

  const ProcessResult stopped = server_->process().wait(std::chrono::seconds(60));
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, "Brevane server stopped on SIGTERM: database closed\n");
}

// The first half of a TLS ClientHello: what a client stalled in its handshake has sent.
std::string half_a_client_hello() {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
  BIO* written = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), written);
  EXPECT_EQ(SSL_connect(ssl.get()), -1) << "a handshake with nobody cannot finish";
  char* hello = nullptr;
  const long size = BIO_get_mem_data(written, &hello);
  EXPECT_GT(size, 100);
  return std::string(hello, static_cast<std::size_t>(size / 2));
}

// The stop reaches a public connection in every phase before its first answer: in its TLS
// handshake (silent, or stalled halfway through its ClientHello) and in its HTTP head (silent
// after the handshake, or stalled halfway through the head), and a plain TCP one that never
// sent a request. Each ends at once, without a word on standard error: none holds the stop up
// to its own deadline of 5 s.
TEST_F(WebSocketE2eTest, AtTheStopConnectionsInTheirHandshakeOrHeadEndAtOnceAndQuietly) {
  make_certificate("held");
  // Far beyond what such a stop takes, and short of the 5 s of the handshake's deadline, which
  // is what a stop that waited for the connections would take.
  constexpr auto kWellWithin = std::chrono::seconds(4);
  // The connections must still be in their handshake or head when the signal comes: on a
  // machine so loaded that setting them up took nearly their deadline, the round is played again.
  constexpr auto kSetUpWithin = std::chrono::milliseconds(3500);
  for (const bool tls : {true, false}) {
    for (int attempt = 1;; ++attempt) {
      SCOPED_TRACE(std::string(tls ? "wss://" : "ws://") + ", attempt " + std::to_string(attempt));
      start(tls ? std::vector<std::string>{"--tls-cert", path("held.pem"), "--tls-key", path("held.key")}
                : std::vector<std::string>{});
      const int port = server_->ws_port();
      const auto connected = std::chrono::steady_clock::now();
      std::vector<std::unique_ptr<LineClient>> silent;
      for (const char* source : {"127.0.0.2", "127.0.0.3"}) silent.push_back(std::make_unique<LineClient>(port, source));
      auto halfway = std::make_unique<LineClient>(port, "127.0.0.4");
      ASSERT_TRUE(halfway->send_raw(tls ? half_a_client_hello() : std::string("GET /ws HTTP/1.1\r\nHost: localhost\r\n")));
      silent.push_back(std::move(halfway));
      std::optional<TlsPlayer> in_its_head;
      if (tls) in_its_head.emplace(port, path("held-ca.pem"), "127.0.0.5", false);
      silent.push_back(std::make_unique<LineClient>(server_->port(), "127.0.0.6"));

      // Each listener takes connections in turn: once a later one is answered, those before it
      // are being served.
      if (tls) {
        const ProcessResult probed = probe(path("held-ca.pem"), "localhost");
        EXPECT_TRUE(probed.exit_code == 0 || probed.err == "Error: simulation is not ready\n") << probed.err;
      } else {
        EXPECT_EQ(round_trip(port, HEALTH, "127.0.0.100").rfind("HTTP/1.1 ", 0), 0u);
      }
      EXPECT_FALSE(LineClient(server_->port()).request("{}").empty());

      const auto signalled = std::chrono::steady_clock::now();
      server_->process().signal(SIGTERM);
      if (signalled - connected > kSetUpWithin && attempt < 3) {
        server_->process().wait(std::chrono::seconds(60));
        server_.reset();
        continue;
      }
      for (const auto& client : silent) {
        std::string rest;
        EXPECT_EQ(brevane_testing::receive_until(client->fd(), rest, [] { return false; }), "end");
        EXPECT_EQ(rest, "");
      }
      if (in_its_head) {
        EXPECT_EQ(in_its_head->read_to_end(), "close_notify, then the end of the stream");
      }
      const ProcessResult stopped = server_->process().wait(std::chrono::seconds(60));
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, kWellWithin);
      EXPECT_EQ(stopped.exit_code, 0);
      EXPECT_EQ(stopped.err, "Brevane server stopped on SIGTERM: database closed\n");
      break;
    }
  }
}

TEST_F(WebSocketE2eTest, StartUpAndProbeRefusals) {
  make_certificate("only");
  std::ofstream(path("long-ca.pem")).close();
  fs::resize_file(path("long-ca.pem"), tls::PEM_FILE_LIMIT_BYTES + 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string db = path("data/world.sqlite");
  auto holder = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(holder.ok());
  const std::string taken = local_address(*holder).value();
  const Case cases[] = {
      {"TLS files without a listener", {"--db", db, "--tls-cert", path("only.pem"), "--tls-key", path("only.key")},
       "Error: TLS requires --ws-bind, --tls-cert and --tls-key together\n"},
      {"a certificate file that is missing",
       {"--db", db, "--ws-bind", "127.0.0.1:0", "--tls-cert", path("none.pem"), "--tls-key", path("only.key")},
       "Error: cannot open TLS certificate\n\nCaused by:\n    " + path("none.pem") + ": No such file or directory\n"},
      {"a key that is not the certificate's",
       {"--db", db, "--ws-bind", "127.0.0.1:0", "--tls-cert", path("only.pem"), "--tls-key", path("only-ca.key")},
       "Error: TLS certificate and key are invalid or do not match\n\nCaused by:\n    key values mismatch\n"},
      {"a WebSocket address without a port", {"--bind", "127.0.0.1:0", "--db", db, "--ws-bind", "127.0.0.1"},
       "Error: cannot listen on 127.0.0.1\n\nCaused by:\n    invalid socket address\n"},
      {"a port the resolver would wrap to 12241", {"--bind", "127.0.0.1:77777", "--db", db},
       "Error: cannot listen on 127.0.0.1:77777\n\nCaused by:\n    invalid port value\n"},
      {"a WebSocket port the resolver would wrap to 4464",
       {"--bind", "127.0.0.1:0", "--db", db, "--ws-bind", "127.0.0.1:70000"},
       "Error: cannot listen on 127.0.0.1:70000\n\nCaused by:\n    invalid port value\n"},
      {"a host that resolves to nothing", {"--bind", "127.0.0.1:0", "--db", db, "--ws-bind", "no-such-host.invalid:0"},
       "Error: cannot listen on no-such-host.invalid:0\n\nCaused by:\n    "},
      // Only a bind finds these, before the database is opened.
      {"an address already in use", {"--bind", taken, "--db", db},
       "Error: cannot listen on " + taken + "\n\nCaused by:\n    Address already in use\n"},
      {"a WebSocket address already in use", {"--bind", "127.0.0.1:0", "--db", db, "--ws-bind", taken},
       "Error: cannot listen on " + taken + "\n\nCaused by:\n    Address already in use\n"},
      {"a probe with nothing listening never opens the database",
       {"--db", path("no/such/dir/world.sqlite"), "--tls-health", "127.0.0.1:1", "--tls-ca", path("only-ca.pem"),
        "--tls-server-name", "localhost"},
       "Error: cannot connect to 127.0.0.1:1\n\nCaused by:\n    Connection refused\n"},
      {"a probe port the resolver would wrap to 4464",
       {"--tls-health", "127.0.0.1:70000", "--tls-ca", path("only-ca.pem"), "--tls-server-name", "localhost"},
       "Error: cannot connect to 127.0.0.1:70000\n\nCaused by:\n    invalid port value\n"},
      {"a probe whose CA file is missing",
       {"--tls-health", "127.0.0.1:1", "--tls-ca", path("none.pem"), "--tls-server-name", "localhost"},
       "Error: cannot read CA file " + path("none.pem") + "\n\nCaused by:\n    No such file or directory\n"},
      {"a probe whose CA file is a byte too long",
       {"--tls-health", "127.0.0.1:1", "--tls-ca", path("long-ca.pem"), "--tls-server-name", "localhost"},
       "Error: cannot read CA file " + path("long-ca.pem") + "\n\nCaused by:\n    file exceeds 1 MiB limit\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run(brevane_testing::server_binary(), c.args, "refused");
    EXPECT_EQ(result.exit_code, 1) << c.name;
    // The resolver's own words differ with and without a name service.
    EXPECT_EQ(c.err.ends_with("    ") ? result.err.substr(0, c.err.size()) : result.err, c.err) << c.name;
    // Every option, address and port is checked before the database is opened or a line said.
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_FALSE(fs::exists(path("data"))) << c.name;
    fs::remove_all(path("data"));
  }
  EXPECT_FALSE(fs::exists(path("no"))) << "the probe touched the database path";
}


// A file at a path that a program reads may be anything: a FIFO that nobody writes (which would
// hold a plain open for good), a socket, a device, a folder. Every reader refuses what is not a
// regular file at once, naming it, and still takes a symbolic link to one.
TEST_F(WebSocketE2eTest, EveryReaderRefusesAPathThatIsNotARegularFile) {
  make_certificate("good");
  start({"--tls-cert", path("good.pem"), "--tls-key", path("good.key")});
  const std::string line_address = "127.0.0.1:" + std::to_string(server_->port());
  ProcessResult ready;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ready = probe(path("good-ca.pem"), "localhost");
    if (ready.exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(ready.exit_code, 0) << ready.err;

  // The files the client and the verifier take: a pilot's credentials, an export, its pin.
  const auto client = [&](const std::string& credentials, const std::string& word, const std::string& name) {
    return run(BREVANE_CLIENT_BINARY,
               {"--server", line_address, "--pilot", "reader", "--credentials", credentials, word}, name);
  };
  ASSERT_EQ(client(path("reader.json"), "connect", "client").exit_code, 0);
  ASSERT_EQ(run(BREVANE_CLIENT_BINARY, {"--server", line_address, "export", path("ledger.json")}, "client").exit_code,
            0);
  ASSERT_EQ(run(BREVANE_VERIFIER_BINARY, {"--file", path("ledger.json"), "--checkpoint", path("pin.json")}, "verifier")
                .exit_code,
            0);

  fs::create_directories(path("special/folder"));
  ASSERT_EQ(::mkfifo(path("special/fifo").c_str(), 0600), 0);
  {
    const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path("special/socket");
    ASSERT_LT(name.size(), sizeof address.sun_path);
    name.copy(address.sun_path, name.size());
    ASSERT_EQ(::bind(unix_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(unix_socket);
  }

  struct Reader {
    const char* name;
    std::string good;  // a regular file that it takes
    // What it did with `path`; a server that came to listen is stopped and counts as exit 0.
    std::function<ProcessResult(const std::string& path)> run;
    // What it says of a `path` that is not a regular file.
    std::function<std::string(const std::string& path)> refusal;
  };
  const auto tls_server = [&](const std::string& cert, const std::string& key) {
    ServerProcess server(dir_.path() / "second" / "world.sqlite",
                         {"--ws-bind", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key}, "second");
    if (server.started()) return ProcessResult{0, "", ""};
    return server.process().wait(std::chrono::seconds(1));
  };
  const Reader readers[] = {
      {"brevane-server --tls-cert", path("good.pem"),
       [&](const std::string& p) { return tls_server(p, path("good.key")); },
       [](const std::string& p) {
         return "Error: cannot open TLS certificate\n\nCaused by:\n    " + p + ": not a regular file\n";
       }},
      {"brevane-server --tls-key", path("good.key"),
       [&](const std::string& p) { return tls_server(path("good.pem"), p); },
       [](const std::string& p) {
         return "Error: cannot open TLS key\n\nCaused by:\n    " + p + ": not a regular file\n";
       }},
      {"brevane-server --tls-ca", path("good-ca.pem"), [&](const std::string& p) { return probe(p, "localhost"); },
       [](const std::string& p) {
         return "Error: cannot read CA file " + p + "\n\nCaused by:\n    not a regular file\n";
       }},
      {"brevane-verifier --checkpoint", path("pin.json"),
       [&](const std::string& p) {
         return run(BREVANE_VERIFIER_BINARY, {"--file", path("ledger.json"), "--checkpoint", p}, "verifier");
       },
       [](const std::string& p) { return "VERIFICATION FAILED: read checkpoint: " + p + ": not a regular file\n"; }},
      {"brevane-verifier --file", path("ledger.json"),
       [&](const std::string& p) { return run(BREVANE_VERIFIER_BINARY, {"--file", p}, "verifier"); },
       [](const std::string& p) { return "VERIFICATION FAILED: read export: " + p + ": not a regular file\n"; }},
      {"brevane --credentials", path("reader.json"),
       [&](const std::string& p) { return client(p, "status", "client"); },
       [](const std::string& p) { return "Brevane: cannot read credentials: " + p + ": not a regular file\n"; }},
  };
  const std::pair<const char*, std::string> special[] = {
      {"a FIFO without a writer", path("special/fifo")},
      {"a UNIX socket", path("special/socket")},
      {"a character device", "/dev/null"},
      {"a directory", path("special/folder")},
  };
  int link = 0;
  for (const Reader& reader : readers) {
    for (const auto& [kind, file] : special) {
      SCOPED_TRACE(std::string(reader.name) + " given " + kind);
      const ProcessResult refused = reader.run(file);
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_EQ(refused.err, reader.refusal(file));
      EXPECT_EQ(refused.out, "");
    }
    SCOPED_TRACE(std::string(reader.name) + " given a symbolic link to a regular file");
    const std::string linked = path("special/link" + std::to_string(++link));
    fs::create_symlink(reader.good, linked);
    const ProcessResult taken = reader.run(linked);
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
  }
}

// The certificate and key are read again for every wss:// connection. When the certificate has
// become a FIFO, each connection ends at once with a line naming it and gives its slot back, so
// a client that keeps trying is not locked out once a good certificate is back, and nothing
// holds the stop.
TEST_F(WebSocketE2eTest, ACertificateThatBecameAFifoEndsEachConnectionAndFreesItsSlot) {
  make_certificate("good");
  const std::string cert = path("served.pem");
  const std::string key = path("served.key");
  fs::copy_file(path("good.pem"), cert);
  fs::copy_file(path("good.key"), key);
  start({"--tls-cert", cert, "--tls-key", key});
  fs::remove(cert);
  ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0);

  const char* source = "127.0.0.5";
  std::string lines;
  for (std::uint32_t i = 1; i <= ADDRESS_LIVE_CONNECTIONS + 1; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    // The address may open 4 connections at once, then one a second.
    if (i > ADDRESS_ACCEPT_BURST) std::this_thread::sleep_for(std::chrono::seconds(1));
    const int fd = connect_loopback_from(source, server_->ws_port());
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::string line = "WebSocket connection ended for " + std::string(source) + ":" +
                             std::to_string(ntohs(local.sin_port)) + ": cannot open TLS certificate: " + cert +
                             ": not a regular file\n";
    // Bounded only to fail rather than hang where the connection would wait on the FIFO for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->process().err().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    ASSERT_NE(server_->process().err().find(line), std::string::npos) << server_->process().err();
    lines += line;
  }

  fs::remove(cert);
  fs::copy_file(path("good.pem"), cert);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  TlsPlayer player(server_->ws_port(), path("good-ca.pem"), source);
  player.send_requests({R"({"command":"snapshot"})"});
  player.await_frames(1);
  EXPECT_EQ(player.frames(), std::vector<std::string>{"ok: Snapshot"});

  server_->process().signal(SIGTERM);
  EXPECT_EQ(player.read_to_end(), "close_notify, then the end of the stream");
  const ProcessResult stopped = server_->process().wait(std::chrono::seconds(60));
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, lines + "Brevane server stopped on SIGTERM: database closed\n");
}

}  // namespace
}  // namespace brevane_server
