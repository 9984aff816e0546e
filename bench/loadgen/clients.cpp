/*
 * Drives one phase of load: run_phase starts one thread per client, each building a Client that
 * logs in as its own pilot and writes into its own ClientRecord. Two latches order the phase:
 * every thread logs in first, then the main thread sets the common start and deadline and releases
 * them together. Replies are scanned as text by ReplyText rather than parsed, and the id of a
 * placed order is carried to the client's next cancel.
 */
#include "clients.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>

#include "json_writer.hpp"
#include "line_connection.hpp"
#include "request.hpp"
#include "seed.hpp"

namespace brevane_loadgen {

using brevane_protocol::Error;
using brevane_protocol::LineConnection;
using brevane_protocol::Request;
using brevane_protocol::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Replies carry the whole world; this is far above what 1000 pilots need.
constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;
// Each connection's time limit for its reads and writes.
constexpr auto kIoTimeout = std::chrono::seconds(120);

std::string line_of(const Request& request) { return brevane_protocol::to_json(request) + "\n"; }

// A reply read without parsing the world it carries: only the members the client needs.
struct ReplyText {
  std::string text;

  // Matches only the compact form "ok":true, with no space after the colon.
  bool ok() const { return text.find("\"ok\":true") != std::string::npos; }
  std::string message() const {
    const std::string_view key = "\"message\":\"";
    const auto at = text.find(key);
    if (at == std::string::npos) return "<no message>";
    const auto end = text.find('"', at + key.size());
    return text.substr(at + key.size(), end - at - key.size());
  }
  // The id of `seller`'s open order; orders are written {"id":N,"seller":"NAME",...}.
  std::optional<std::uint64_t> order_of(const std::string& seller) const {
    // The commas on both sides bound the name, so pilot-1 does not match the seller pilot-10.
    const auto at = text.find(",\"seller\":\"" + seller + "\",");
    if (at == std::string::npos) return std::nullopt;
    const std::string_view key = "{\"id\":";
    // Searches back from the seller to the nearest object start: in
    // {"id":17,"seller":"pilot-3",...} it finds the one holding 17.
    const auto id = text.rfind(key, at);
    if (id == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* first = text.data() + id + key.size();
    // from_chars stops at the comma after the digits and fails only when no digit follows the key.
    if (std::from_chars(first, text.data() + at, value).ec != std::errc()) return std::nullopt;
    return value;
  }
};

class Client {
 public:
  Client(std::size_t index, ClientRecord& record) : pilot_(pilot_name(index)), index_(index), record_(record) {}

  // Opens the connection and logs in; false with the reason recorded.
  bool log_in(const std::string& address) {
    auto opened = LineConnection::open(address, kIoTimeout, kMaxReplyBytes);
    if (!opened.ok()) return fail(opened.error().message());
    connection_.emplace(std::move(opened).value());
    const auto reply = ask(Request::Connect{true, 1, pilot_, pilot_token(index_)});
    if (!reply) return false;
    if (!reply->ok()) return fail("connect refused: " + reply->message());
    return true;
  }

  // The deadline is checked between steps, so a cycle may end after place_sell or snapshot with an
  // order still open, which the untimed cancel after the loop closes.
  void run_until(Clock::time_point start, Clock::time_point deadline) {
    start_ = start;
    while (Clock::now() < deadline) {
      if (!timed(Command::place_sell, Request::PlaceSell{1, 5})) return;
      if (Clock::now() >= deadline) break;
      if (!timed(Command::snapshot, Request::Snapshot{})) return;
      if (Clock::now() >= deadline) break;
      if (order_ && !timed(Command::cancel_sell, Request::CancelSell{*order_})) return;
    }
    if (order_) (void)ask(Request::CancelSell{*order_});
  }

 private:
  bool fail(std::string why) {
    if (record_.failure.empty()) record_.failure = std::move(why);
    return false;
  }

  std::optional<ReplyText> ask(const Request& request) {
    if (!connection_->write_all(line_of(request)).ok()) {
      fail("write failed");
      return std::nullopt;
    }
    auto line = connection_->read_line();
    // A successful read with no line means the server closed the connection.
    if (!line.ok() || !*line) {
      fail(line.ok() ? "the server closed the connection" : line.error().message());
      return std::nullopt;
    }
    return ReplyText{std::move(**line)};
  }

  // One timed request; false when the connection broke.
  bool timed(Command command, const Request& request) {
    const auto start = Clock::now();
    const auto reply = ask(request);
    if (!reply) return false;
    const auto end = Clock::now();
    // Only answered requests are recorded; a broken connection returns before timing anything.
    record_.latency_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    record_.commands.push_back(command);
    // Measured from the phase's common start, so run_phase can take the latest answer across
    // clients.
    record_.last_answer_s = std::chrono::duration<double>(end - start_).count();
    if (!reply->ok()) {
      ++record_.refused;
      if (record_.first_refusal.empty()) record_.first_refusal = reply->message();
      if (command == Command::cancel_sell) order_.reset();
      return true;
    }
    ++record_.ok[static_cast<std::size_t>(command)];
    // If the reply holds no order of this pilot, order_ becomes empty and the next cycle skips its
    // cancel.
    if (command == Command::place_sell) order_ = reply->order_of(pilot_);
    if (command == Command::cancel_sell) order_.reset();
    return true;
  }

  std::string pilot_;
  std::size_t index_;
  ClientRecord& record_;
  std::optional<LineConnection> connection_;
  std::optional<std::uint64_t> order_;
  Clock::time_point start_;
};

}  // namespace

Result<Phase> run_phase(const std::string& address, std::size_t clients, std::chrono::milliseconds duration) {
  Phase phase;
  phase.clients.resize(clients);
  std::latch logged_in(static_cast<std::ptrdiff_t>(clients));
  // Set to 1 so one count_down from the main thread releases every client at once.
  std::latch go(1);
  Clock::time_point start;
  Clock::time_point deadline;
  std::atomic<bool> all_in{true};
  std::vector<std::thread> threads;
  threads.reserve(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    // Captures start and deadline by reference; threads read them only after go.wait(), once the
    // main thread has set them.
    threads.emplace_back([&, i] {
      Client client(i, phase.clients[i]);
      const bool in = client.log_in(address);
      if (!in) all_in = false;
      logged_in.count_down();
      go.wait();
      // One failed login stops every client, including those that logged in, from running the
      // loop.
      if (in && all_in) client.run_until(start, deadline);
    });
  }
  logged_in.wait();
  start = Clock::now();
  deadline = start + duration;
  go.count_down();
  for (std::thread& t : threads) t.join();
  for (const ClientRecord& record : phase.clients) phase.seconds = std::max(phase.seconds, record.last_answer_s);
  if (!all_in) {
    for (const ClientRecord& record : phase.clients) {
      // Reports the failure of the lowest-indexed client that has one.
      if (!record.failure.empty()) return Error("a client could not log in: " + record.failure);
    }
  }
  return phase;
}

}  // namespace brevane_loadgen
