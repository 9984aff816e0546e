// The WebSocket front end in process: token buckets and each address's budgets on a
// hand-driven clock, who gets in at the door, the readiness answer, the handshake's checks
// and answers, the message loop's limits over a scripted channel, and serve_ws over loopback
// TCP with a hand-framed client.
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "e2e_support.hpp"
#include "line_world.hpp"
#include "loopback_pair.hpp"
#include "reply.hpp"
#include "request.hpp"

namespace brevane_server {
namespace {

using brevane_testing::TempDir;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Reply messages the tests expect, compared byte for byte with the message field that
// ScriptedChannel records and with the text frames read over TCP, so a change to the server's
// wording must be made here too.
constexpr const char* INVALID = "invalid request JSON or command schema";
constexpr const char* RATE = "public request rate exceeded";
constexpr const char* EXPORT_RATE = "public ledger export rate exceeded; retry later";
constexpr const char* REGISTRATION_RATE = "public registration rate exceeded; retry later";
// The one Origin each FrontEnd permits; the handshake-check test also allows it, as the second of
// its two origins.
constexpr const char* ALLOWED_ORIGIN = "https://play.example";

// A client address as the listener sees it, from dotted or colon text.
ClientAddress address_of(const std::string& text) {
  // Zeroed storage big enough for either family, so the port and every field not set below stay
  // zero, and two texts that name the same address build equal ClientAddress values.
  sockaddr_storage peer{};
  // Text without a colon is read as dotted IPv4; anything else is parsed as IPv6, including the
  // IPv4-mapped form that the address test compares with plain IPv4.
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    v4->sin_family = AF_INET;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return a value from this helper;
    // unparsable text records a failure and the zeroed address is still returned.
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
    // The length passed matches the family just written, so ClientAddress::of reads only the
    // sockaddr_in part of the storage.
    return ClientAddress::of(reinterpret_cast<const sockaddr*>(&peer), sizeof(sockaddr_in));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
  v6->sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  return ClientAddress::of(reinterpret_cast<const sockaddr*>(&peer), sizeof(sockaddr_in6));
}

// The address of every connection in these tests that does not name one.
const ClientAddress LOOPBACK = address_of("127.0.0.1");

// `pilot` and `token` are spliced into the JSON unescaped, so callers pass only text that needs no
// escaping; an empty token leaves resume_token out, which asks the server for a new pilot, while a
// token asks to resume one.
std::string connect_text(const std::string& pilot, const std::string& token = "") {
  std::string text = R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":1,"pilot":")" + pilot + "\"";
  if (!token.empty()) text += R"(,"resume_token":")" + token + "\"";
  return text + "}";
}

// A front end on a fresh world whose rate-limit clock moves only when told to.
class FrontEnd {
 public:
  // The world lives in a SQLite file inside dir_, which is built before this body runs, so each
  // FrontEnd starts on an empty world of its own; pilot_cap becomes public_pilot_cap, and the
  // message-loop test passes 1 to make a world with one pilot full.
  explicit FrontEnd(std::uint64_t pilot_cap = 256) {
    auto server = Server::open((dir_.path() / "world.sqlite").string());
    // A constructor cannot use ASSERT, so a failed open is recorded as a test failure with the
    // joined error text.
    if (!server.ok()) ADD_FAILURE() << server.error().joined();
    front.server = std::make_shared<ServerLock>(std::move(server).value());
    // Limits starts from start_, the instant the clock below reads at offset zero, so every shared
    // bucket is full at the test's time zero.
    front.limits = std::make_shared<PoisonableLock<Limits>>(start_);
    front.origins = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{ALLOWED_ORIGIN});
    front.heartbeat = std::make_shared<SimulationHeartbeat>();
    front.public_pilot_cap = pilot_cap;
    // The front end's time is start_ plus whatever advance() has added. The lambda captures this,
    // which is why copying and assignment are deleted: a copy's clock would still read this
    // object's offset.
    front.clock = [this] { return start_ + milliseconds(offset_ms_.load()); };
  }
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // The offset is atomic so that serve_ws's thread in the TCP tests can read the clock without a
  // data race while the test thread owns the FrontEnd.
  void advance(milliseconds by) { offset_ms_ += by.count(); }

  // Creates a pilot on a session of its own and returns its resume token.
  std::string create_pilot(const std::string& name) {
    // A session of its own, so the pilot created here is not bound to the PilotSlot that a test
    // later hands to run_message_loop.
    PilotSlot session;
    auto request = brevane_protocol::read_request_json_text(connect_text(name));
    EXPECT_TRUE(request.ok());
    // The request goes straight to the server under its lock, not through run_message_loop, so
    // none of the front end's per-connection, per-address or shared budgets, and no strikes, apply
    // to it.
    Response reply = front.server->lock()->handle(session, std::move(request).value());
    EXPECT_TRUE(reply.ok) << reply.message;
    // An empty string when the reply carries no resume token; a failed creation has already been
    // reported by the EXPECT above.
    return reply.resume_token.value_or("");
  }

  // Spends tokens of one shared bucket until fewer than `left` + 1 remain.
  void drain(Bucket Limits::*bucket, double left = 0) {
    // The Limits lock is held for the whole drain, so no other reader sees the bucket half spent.
    auto limits = front.limits->lock();
    // Each pass checks that at least left + 1 tokens remain, then takes one at the current clock.
    // With left = 1 on the registration bucket's five tokens it takes four and stops at one; with
    // left = 0 it stops below one whole token. A refused take also ends the loop.
    while (((*limits).*bucket).tokens() >= left + 1 && ((*limits).*bucket).take(front.clock())) {
    }
  }

  // Reads the bucket's stored count under the Limits lock without passing a time. While the clock
  // has not moved, this is capacity minus what was taken, which the door and message-budget tests
  // compare against.
  double tokens(Bucket Limits::*bucket) { return ((*front.limits->lock()).*bucket).tokens(); }
  MonotonicTime now() const { return front.clock(); }

  // Public, so tests can set reply_time, stop and heartbeat, or poison its locks, before handing
  // it to the code under test.
  PublicFrontEnd front;

 private:
  TempDir dir_;
  // Taken once from the real steady clock; after that, only offset_ms_ moves the time the front
  // end sees.
  MonotonicTime start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
};

// Takes the guard and throws while holding it, so the guard is destroyed during unwinding. That is
// how the message-loop cases get a poisoned lock. The int is caught here, so the test goes on.
template <class T>
void poison(PoisonableLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw 1;
  } catch (int) {
  }
}

// ---- Buckets ------------------------------------------------------------------------------

TEST(BucketTest, SpendsRefillsAndCaps) {
  // One real instant serves as t0, and every take is stamped at t0 plus a fixed offset, so the
  // outcomes do not depend on how fast the test runs.
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    double capacity;
    double refill_per_s;
    std::vector<std::pair<milliseconds, bool>> takes;  // (time since t0, expected outcome)
  };
  // Worked cases. At 4 tokens a second a token needs 250 ms, so at 249 ms the bucket holds 0.996
  // and the take fails. At 1 a second, the refused take at 600 ms must keep its 0.6, or 1000 ms
  // would not reach a whole token. At 10 a second, 60 s would add 600 tokens, but capacity keeps
  // two.
  const Case cases[] = {
      {"a full bucket gives its capacity at once, then nothing", 2, 1, {{0ms, true}, {0ms, true}, {0ms, false}}},
      {"a token comes back after 1/refill seconds", 1, 4, {{0ms, true}, {249ms, false}, {250ms, true}}},
      {"a refused take keeps the partly refilled amount", 1, 1, {{0ms, true}, {600ms, false}, {1000ms, true}}},
      {"refill stops at capacity", 2, 10, {{0ms, true}, {0ms, true}, {60000ms, true}, {60000ms, true}, {60000ms, false}}},
      {"a clock that reads earlier refills nothing", 1, 1, {{5000ms, true}, {1000ms, false}, {5999ms, false}}},
      {"registrations: five, then one every 12 seconds",
       5,
       1.0 / 12,
       {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, true}, {0ms, true}, {11999ms, false}, {12000ms, true}}},
  };
  // In the case where the clock reads earlier, the take at 5000 ms stamps the bucket. The read at
  // 1000 ms must not move that stamp back, or the 5999 ms take would count from 1000 ms and find
  // 4.999 tokens instead of 0.999. The registration case needs 12000 ms per token at 1/12 a
  // second.
  for (const Case& c : cases) {
    // A fresh bucket for each case, full at t0.
    Bucket bucket(c.capacity, c.refill_per_s, t0);
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      EXPECT_EQ(bucket.take(t0 + c.takes[i].first), c.takes[i].second) << c.name << ", take " << i;
    }
  }
}

TEST(BucketTest, GivesBackAndKnowsWhenFull) {
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  // Two tokens, refilling one a second: the take at t0 leaves 1, which grows to 1.999 at 999 ms
  // and to exactly 2 at 1000 ms.
  Bucket bucket(2, 1, t0);
  EXPECT_TRUE(bucket.full(t0));
  ASSERT_TRUE(bucket.take(t0));
  EXPECT_FALSE(bucket.full(t0 + 999ms));
  EXPECT_TRUE(bucket.full(t0 + 1000ms));
  // Whether or not full() stored its refill, the count here is at least 1, so one give_back
  // reaches 2 and the second must stop at capacity.
  bucket.give_back();
  EXPECT_EQ(bucket.tokens(), 2);
  bucket.give_back();
  EXPECT_EQ(bucket.tokens(), 2) << "never above capacity";
}

// ---- Each address's budget ----------------------------------------------------------------

TEST(ClientAddressTest, AnIpv4AddressOrAnIpv6Network) {
  // Equality groups clients. IPv4 addresses match only exactly. An IPv4-mapped IPv6 address equals
  // its IPv4 form. Other IPv6 addresses match by their first 64 bits, so two hosts in one /64
  // share a budget. IPv6 loopback stays distinct from IPv4 loopback.
  EXPECT_EQ(address_of("127.0.0.2"), address_of("127.0.0.2"));
  EXPECT_NE(address_of("127.0.0.2"), address_of("127.0.0.3"));
  EXPECT_EQ(address_of("::ffff:127.0.0.2"), address_of("127.0.0.2")) << "an IPv4 client of an IPv6 listener";
  EXPECT_EQ(address_of("2001:db8:1:2::1"), address_of("2001:db8:1:2:ffff::9")) << "one /64";
  EXPECT_NE(address_of("2001:db8:1:2::1"), address_of("2001:db8:1:3::1"));
  EXPECT_NE(address_of("::1"), address_of("127.0.0.1"));
}

// Trace of the connection budget: four admitted at t0 from a burst of four; none at 999 ms; one at
// 1000 ms, making five live; three more by 4000 ms reach the live cap of eight; at 60 s the bucket
// is full but the cap still refuses until one leaves.
TEST(AddressBudgetsTest, AcceptsLiveConnectionsAndMessagesPerAddress) {
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  const ClientAddress a = address_of("127.0.0.2");
  const ClientAddress b = address_of("127.0.0.3");
  AddressBudgets budgets;
  // Counts how many of `times` attempts are admitted at one instant.
  auto admitted = [&](const ClientAddress& address, MonotonicTime at, int times) {
    int count = 0;
    for (int i = 0; i < times; ++i) count += budgets.admit(address, at) ? 1 : 0;
    return count;
  };
  EXPECT_EQ(admitted(a, t0, 10), 4) << "a burst of 4";
  EXPECT_EQ(admitted(b, t0, 10), 4) << "another address has its own";
  EXPECT_EQ(admitted(a, t0 + 999ms, 1), 0);
  EXPECT_EQ(admitted(a, t0 + 1000ms, 2), 1) << "then one a second";
  // Five live now; three more seconds bring it to the cap of eight, which tokens do not pass.
  EXPECT_EQ(admitted(a, t0 + 4000ms, 10), 3);
  EXPECT_EQ(admitted(a, t0 + 60000ms, 1), 0) << "eight live connections, a full bucket";
  budgets.leave(a);
  EXPECT_EQ(admitted(a, t0 + 60000ms, 2), 1) << "one ended, one more";

  int messages = 0;
  while (budgets.take(a, AddressBucket::messages, t0)) ++messages;
  // The message bucket gives 120 at once, then refills at 60 a second, one token per 16.67 ms, so
  // 16 ms brings 0.96 (refused) and 17 ms brings 1.02 (taken).
  EXPECT_EQ(messages, 120);
  EXPECT_FALSE(budgets.take(a, AddressBucket::messages, t0 + 16ms));
  EXPECT_TRUE(budgets.take(a, AddressBucket::messages, t0 + 17ms)) << "60 a second";
  EXPECT_TRUE(budgets.take(b, AddressBucket::messages, t0)) << "the other address's own";
}

TEST(AddressBudgetsTest, SignUpsAndExportsPerAddress) {
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    AddressBucket kind;
    int burst;
    milliseconds refill;  // the time one token takes to come back
  };
  // Trace: sign-ups are five in a burst, then one per 600000 ms; exports are two in a burst, then
  // one per 4000 ms.
  const Case cases[] = {
      {"sign-ups: five in a row, then one every ten minutes", AddressBucket::signups, 5, 600000ms},
      {"exports: two at once, then one every four seconds", AddressBucket::exports, 2, 4000ms},
  };
  for (const Case& c : cases) {
    AddressBudgets budgets;
    const ClientAddress a = address_of("127.0.0.2");
    // The loop stops at 100 takes, so a bucket that never refused could not spin forever.
    int taken = 0;
    while (taken < 100 && budgets.take(a, c.kind, t0)) ++taken;
    EXPECT_EQ(taken, c.burst) << c.name;
    // One millisecond short of a refill the bucket still lacks a whole token; at the refill time
    // exactly one returns, and the take at the next line empties it again.
    EXPECT_FALSE(budgets.take(a, c.kind, t0 + c.refill - 1ms)) << c.name;
    EXPECT_TRUE(budgets.take(a, c.kind, t0 + c.refill)) << c.name;
    EXPECT_TRUE(budgets.take(address_of("127.0.0.3"), c.kind, t0)) << c.name << ": another address has its own";
    // The bucket is empty after that take; give_back adds one, so a second take at the same
    // instant succeeds.
    budgets.give_back(a, c.kind);
    EXPECT_TRUE(budgets.take(a, c.kind, t0 + c.refill)) << c.name << ": a token given back";
    budgets.give_back(address_of("127.0.0.4"), c.kind);
    // Only `a` and the second address are remembered; give_back to an address never seen creates
    // no entry.
    EXPECT_EQ(budgets.remembered(), 2u) << c.name << ": giving back to an unknown address remembers nothing";
  }
}

// An address that signed up stays remembered until its sign-up bucket is full again, however
// long that takes, so that leaving and coming back does not give it a fresh one.
TEST(AddressBudgetsTest, AnAddressIsRememberedUntilItsSignUpsAreBack) {
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  // Distinct IPv4 addresses for n below 65536, built from n's two low bytes.
  auto nth = [](std::size_t n) { return address_of("10.0." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255)); };
  const ClientAddress signer = address_of("127.0.0.2");
  AddressBudgets budgets;
  // The signer's single spent sign-up token needs 600 s to come back.
  ASSERT_TRUE(budgets.take(signer, AddressBucket::signups, t0));
  // Enough passing clients to make the next new one sweep the settled away.
  auto pass_by = [&](std::size_t from, std::size_t count, MonotonicTime at) {
    // Each passer is admitted and leaves at once, so it holds no live connection, and only its
    // connection bucket keeps it remembered.
    for (std::size_t n = from; n < from + count; ++n) {
      ASSERT_TRUE(budgets.admit(nth(n), at));
      budgets.leave(nth(n));
    }
  };
  // With the signer, 256 addresses are remembered when nth(255) arrives.
  pass_by(0, 255, t0);
  // At 599 s the passers' buckets are full again and they are forgotten, but the signer's sign-up
  // token is one second short, so the signer stays.
  ASSERT_TRUE(budgets.admit(nth(255), t0 + 599s));
  budgets.leave(nth(255));
  EXPECT_EQ(budgets.remembered(), 2u) << "the signer, ten minutes less a second on, and the newcomer";
  // Again 256 are remembered before nth(510): the signer, nth(255) and these 254 passers.
  pass_by(256, 254, t0 + 599s);
  // At 601 s the signer's sign-up token is back, so the signer is settled too, and only nth(510),
  // still live, remains.
  ASSERT_TRUE(budgets.admit(nth(510), t0 + 601s));
  EXPECT_EQ(budgets.remembered(), 1u) << "its one sign-up back, the signer is forgotten too";
}

TEST(AddressBudgetsTest, SettledAddressesAreForgottenAndTheirNumberIsBounded) {
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  // Distinct IPv4 addresses for n below 2^24, built from n's three low bytes.
  auto nth = [](std::size_t n) {
    return address_of("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
                      std::to_string(n & 255));
  };
  AddressBudgets budgets;
  // Clients that came and left are forgotten once their buckets have filled up again.
  for (std::size_t n = 0; n < 1000; ++n) {
    // Each of the 1000 is admitted at t0 and leaves with one of its four connection tokens spent.
    ASSERT_TRUE(budgets.admit(nth(n), t0));
    budgets.leave(nth(n));
  }
  // At 999 ms each of them holds 3.999 tokens, not a full bucket, so none can be forgotten.
  ASSERT_TRUE(budgets.admit(nth(1000), t0 + 999ms));
  EXPECT_GT(budgets.remembered(), 1000u) << "a bucket one token short is not full";
  // From 1000 ms their buckets are full; 3000 distinct addresses have come by, yet the count stays
  // bounded.
  for (std::size_t n = 1001; n < 3000; ++n) ASSERT_TRUE(budgets.admit(nth(n), t0 + 1000ms));
  EXPECT_LE(budgets.remembered(), 2000u);

  // Live connections are never forgotten; past the bound a new address is turned away.
  AddressBudgets crowded;
  // MAX_REMEMBERED addresses, each still holding a live connection, fill the table.
  for (std::size_t n = 0; n < AddressBudgets::MAX_REMEMBERED; ++n) ASSERT_TRUE(crowded.admit(nth(n), t0));
  // Even 10 s later no entry can be dropped while every one is live, so an address not yet
  // remembered is refused.
  EXPECT_FALSE(crowded.admit(nth(AddressBudgets::MAX_REMEMBERED), t0 + 10s));
  // nth(0) is already remembered, has one live connection of its eight, and its bucket has
  // refilled, so it is admitted.
  EXPECT_TRUE(crowded.admit(nth(0), t0 + 10s)) << "a remembered address is still served";
  // After nth(1) leaves, its bucket is full by 11 s, so its entry can be forgotten to make room
  // for the newcomer.
  crowded.leave(nth(1));
  crowded.leave(nth(1));
  EXPECT_TRUE(crowded.admit(nth(AddressBudgets::MAX_REMEMBERED), t0 + 11s)) << "once one settled";
}

// ---- Who gets in at the door --------------------------------------------------------------

TEST(DoorTest, AnAddressOverItsOwnBudgetSpendsNothingShared) {
  FrontEnd front_end;
  SessionSlots slots;
  const ClientAddress greedy = address_of("127.0.0.2");
  int served = 0;
  // Fifty attempts from one address: its own burst of four admits four, and the 46 refusals happen
  // before the shared accept bucket, which drops only from 16 to 12.
  for (int i = 0; i < 50; ++i) served += admit_connection(front_end.front, slots, greedy) ? 1 : 0;
  EXPECT_EQ(served, 4);
  EXPECT_EQ(front_end.tokens(&Limits::accept), 12) << "the shared bucket paid for four";
  EXPECT_EQ(slots.live(), 4u);

  // Every other address still gets its burst, until the shared bucket's 16 are spent: the
  // 17th connection of a quiet door is closed whoever sends it.
  for (const char* other : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    // Three more addresses at four each spend the shared bucket's remaining 12.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(admit_connection(front_end.front, slots, address_of(other))) << other;
  }
  // This address's own budget is fresh, but the shared bucket is empty, so the door refuses it.
  EXPECT_FALSE(admit_connection(front_end.front, slots, address_of("127.0.0.6")));
  front_end.advance(250ms);
  // The shared accept bucket refills four a second, so 250 ms brings back one token.
  EXPECT_TRUE(admit_connection(front_end.front, slots, address_of("127.0.0.6"))) << "4 a second";

  // Seventeen live connections, less the greedy address's one.
  end_connection(front_end.front, slots, greedy);
  EXPECT_EQ(slots.live(), 16u);
}

TEST(DoorTest, WebSocketConnectionsLeaveThePrivateReserve) {
  FrontEnd front_end;
  SessionSlots slots;
  auto admit = [&](const char* address) { return admit_connection(front_end.front, slots, address_of(address)); };
  // Fifty-five slots taken the way plain TCP takes them.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(slots.try_take());
  // The 56th slot is the last one a WebSocket connection may take.
  EXPECT_TRUE(admit("127.0.0.2")) << "the 56th slot";
  EXPECT_FALSE(admit("127.0.0.3")) << "the last 8 are the operator's";
  // Sixty-four slots in all; the last eight can be had only through try_take.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(slots.try_take()) << "plain TCP takes them";
  EXPECT_FALSE(slots.try_take()) << "64 in all";

  // Refusals for want of a slot are not counted as the address's live connections: once the
  // slots are free, it reaches its cap of eight with the one it still has open.
  for (int i = 0; i < 10; ++i) {
    // Each attempt comes a second later, so the address's own bucket and the shared accept bucket
    // both have tokens and only the slots refuse.
    front_end.advance(1s);
    EXPECT_FALSE(admit("127.0.0.2"));
  }
  // 55 + 1 + 8 = 64 slots are held; releasing 63 leaves only the admitted WebSocket connection's
  // slot.
  for (int i = 0; i < 63; ++i) slots.release();
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    front_end.advance(1s);
    served += admit("127.0.0.2") ? 1 : 0;
  }
  // With one connection still open, the cap of eight leaves room for seven, which shows the ten
  // refusals above added no live connections.
  EXPECT_EQ(served, 7);
}

// ---- Readiness ----------------------------------------------------------------------------

TEST(ReadinessTest, ReadyWithinThreeSecondsOfTheLastTick) {
  SimulationHeartbeat heartbeat;
  // The check is made 10000 ms after the heartbeat started.
  const MonotonicTime at = heartbeat.started + 10000ms;
  struct Case {
    const char* name;
    std::uint64_t last_tick;
    bool ready;
  };
  // last_tick holds a tick's milliseconds since `started` plus one, with 0 meaning no tick, as the
  // serve_ws test writes it. So 7001 is a tick at 7000 ms, 3000 ms ago, and is ready; 7000 is a
  // tick at 6999 ms, 3001 ms ago, and is not. A stamp later than now counts as ready.
  const Case cases[] = {
      {"no tick yet", 0, false},
      {"a tick just now", 10001, true},
      {"the last tick 3000 ms ago", 7001, true},
      {"the last tick 3001 ms ago", 7000, false},
      {"a tick stamped after now", 20001, true},
  };
  for (const Case& c : cases) {
    heartbeat.last_tick = c.last_tick;
    EXPECT_EQ(simulation_ready(heartbeat, at), c.ready) << c.name;
  }
}

TEST(ReadinessTest, AnswersByteForByte) {
  // Content-Length counts the body: two braces, the 18-byte quoted key, a colon and the four bytes
  // of true make 25; false adds one byte, making 26.
  EXPECT_EQ(readiness_answer(true),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\n\r\n{\"simulation_ready\":true}");
  EXPECT_EQ(readiness_answer(false),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"simulation_ready\":false}");
  // Only the request line need have arrived, and it must be exactly GET, the path /health with no
  // query, and HTTP/1.1.
  EXPECT_TRUE(is_readiness_request("GET /health HTTP/1.1\r\n"));
  EXPECT_FALSE(is_readiness_request("GET /health?probe HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(is_readiness_request("HEAD /health HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(is_readiness_request("GET /health HTTP/1.0\r\n\r\n"));
}

// ---- The handshake check ------------------------------------------------------------------

std::string upgrade_head(const std::string& target = "/ws", const std::optional<std::string>& origin = std::nullopt,
                         const std::string& extra = "") {
  // A well-formed upgrade head whose Connection header lists Upgrade beside keep-alive; `extra`
  // headers go after Origin and before the blank line that ends the head.
  std::string head = "GET " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) head += "Origin: " + *origin + "\r\n";
  return head + extra + "\r\n";
}

// The exact answers of check_websocket_request and serve_ws: a status line, a blank line, then a
// plain-text body with no headers.
const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\n\r\nWebSocket endpoint is /ws";
const std::string FORBIDDEN = "HTTP/1.1 403 Forbidden\r\n\r\nOrigin not permitted";
const std::string BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\nnot an HTTP request; the WebSocket endpoint is /ws";

TEST(HandshakeCheckTest, PathBeforeOriginAndOriginsByteForByte) {
  const std::vector<std::string> origins = {"https://brevane.example", ALLOWED_ORIGIN};
  struct Case {
    const char* name;
    std::string head;
    std::string answer;  // empty: accepted
  };
  // The path is checked first: only /ws, or the path of an absolute-form target, passes, and any
  // query, even an empty one, or a trailing slash gives 404 even when the Origin is foreign. An
  // Origin must equal a listed one byte for byte, with no case folding, port defaults or trailing
  // slash; only the first Origin header counts, and "null" gets no special treatment.
  const Case cases[] = {
      {"/ws without Origin", upgrade_head(), ""},
      {"an allowed Origin", upgrade_head("/ws", ALLOWED_ORIGIN), ""},
      {"a target in absolute form judged by its path", upgrade_head("http://127.0.0.1:9/ws"), ""},
      {"a query", upgrade_head("/ws?token=1"), NOT_FOUND},
      {"a bare question mark", upgrade_head("/ws?"), NOT_FOUND},
      {"a trailing slash on the path", upgrade_head("/ws/"), NOT_FOUND},
      {"another path", upgrade_head("/health"), NOT_FOUND},
      {"the path is checked before the origin", upgrade_head("/other", "https://evil.example"), NOT_FOUND},
      {"an Origin with a trailing slash", upgrade_head("/ws", std::string(ALLOWED_ORIGIN) + "/"), FORBIDDEN},
      {"an Origin differing in case", upgrade_head("/ws", "https://Play.example"), FORBIDDEN},
      {"an Origin with a default port", upgrade_head("/ws", std::string(ALLOWED_ORIGIN) + ":443"), FORBIDDEN},
      {"an Origin outside visible ASCII", upgrade_head("/ws", std::string(ALLOWED_ORIGIN) + "\xc3\xa9"), FORBIDDEN},
      {"the first of two Origins counts", upgrade_head("/ws", "https://evil.example", "Origin: https://play.example\r\n"),
       FORBIDDEN},
      {"no wildcard: a null Origin", upgrade_head("/ws", "null"), FORBIDDEN},
  };
  for (const Case& c : cases) {
    auto request = parse_upgrade_request(c.head);
    ASSERT_TRUE(request.ok()) << c.name;
    EXPECT_TRUE(request->well_formed) << c.name;
    // nullopt means accepted, and value_or("") turns it into the empty answer the cases expect.
    EXPECT_EQ(check_websocket_request(*request, origins).value_or(""), c.answer) << c.name;
  }
}

TEST(HandshakeCheckTest, WellFormedUpgradeRequests) {
  const std::string base = upgrade_head();
  // `without` removes the first occurrence of a line from the standard head; `replaced` swaps the
  // first occurrence of a text, which for GET and HTTP/1.1 falls in the request line.
  auto without = [&](const std::string& line) {
    std::string head = base;
    head.erase(head.find(line), line.size());
    return head;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string head = base;
    head.replace(head.find(from), from.size(), to);
    return head;
  };
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // The key's first occurrence is the header's value, so only that value changes.
  auto with_key = [&](const std::string& other) { return replaced(key, other); };
  struct Case {
    const char* name;
    std::string head;
    bool well_formed;
  };
  // The key must be standard base64 of exactly 16 bytes, 24 characters with padding, and blanks
  // around it are ignored; the first Sec-WebSocket-Key decides, and a repeated key makes the
  // request malformed. Host, an Upgrade of websocket, a Connection naming Upgrade, version 13, GET
  // and HTTP/1.1 are required; header names and tokens may be in any case.
  const Case cases[] = {
      {"the standard request", base, true},
      {"header names and tokens in any case", replaced("Upgrade: websocket", "upgrade: WebSocket"), true},
      {"no Host", without("Host: 127.0.0.1\r\n"), false},
      {"no Upgrade", without("Upgrade: websocket\r\n"), false},
      {"Connection without Upgrade", replaced("keep-alive, Upgrade", "keep-alive"), false},
      {"no key", without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), false},
      {"a key too long", with_key(key + "AAAA"), false},
      {"an empty key", with_key(""), false},
      {"an empty key before a good one counts",
       replaced("Sec-WebSocket-Key: ", "Sec-WebSocket-Key:\r\nSec-WebSocket-Key: "), false},
      {"a key repeated", replaced("Sec-WebSocket-Version", "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version"),
       false},
      {"a key of three bytes", with_key("YWJj"), false},
      {"a key of one character", with_key("x"), false},
      {"a key that is no base64", with_key("not base64 at all!!"), false},
      {"the base64 of 15 bytes", with_key("dGhlIHNhbXBsZSBub25j"), false},
      {"the base64 of 17 bytes", with_key("dGhlIHNhbXBsZSBub25jZQA="), false},
      {"16 bytes without padding", with_key("dGhlIHNhbXBsZSBub25jZQ"), false},
      {"URL-safe digits", with_key("dGhlIHNhbXBsZSBub25j-_=="), false},
      {"another 16-byte key", with_key("AAAAAAAAAAAAAAAAAAAA+/=="), true},
      {"blanks around the key", with_key(" " + key + "  "), true},
      {"version 12", replaced("Version: 13", "Version: 12"), false},
      {"HTTP/1.0", replaced("HTTP/1.1", "HTTP/1.0"), false},
      {"POST", replaced("GET", "POST"), false},
  };
  for (const Case& c : cases) {
    auto request = parse_upgrade_request(c.head);
    // Each head still parses; the verdict is carried by the well_formed flag alone.
    ASSERT_TRUE(request.ok()) << c.name;
    EXPECT_EQ(request->well_formed, c.well_formed) << c.name;
  }
  // Text that is no HTTP request fails the parse itself instead of yielding a request marked
  // malformed.
  EXPECT_FALSE(parse_upgrade_request("not http at all\r\n\r\n").ok());
}

// ---- The message loop over a scripted channel ---------------------------------------------

// A loop's or a connection's error; empty when it ended well.
std::string ending_of(const Status& status) { return status.ok() ? "" : status.error().message(); }

// One message of the script, plus how far the rate-limit clock moves before it is handed over.
struct Step {
  Message message;
  milliseconds advance{0};  // moved on the rate-limit clock before this step arrives
};

Step text(std::string data, milliseconds advance = 0ms) { return {{MessageKind::text, std::move(data)}, advance}; }
// Control frames carry no payload in the script.
Step control(MessageKind kind) { return {{kind, {}}, 0ms}; }

std::vector<Step> repeat(std::size_t count, const Step& step) { return std::vector<Step>(count, step); }

// Concatenates the parts in order.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Hands the loop a script, as the WebSocket layer would: control frames go to the observer.
class ScriptedChannel final : public MessageChannel {
 public:
  // Holds a reference to the FrontEnd, which must outlive the channel.
  ScriptedChannel(std::vector<Step> script, FrontEnd& front_end) : script_(std::move(script)), front_end_(front_end) {}

  // Every step first moves the clock, so the loop handles the message at the new time. Text and
  // binary are returned; other kinds go to on_control as the WebSocket layer would. A close is
  // returned as a close message whatever the observer answers, and a refusal from the observer
  // fails the read with "read stopped". After the last step, "end of script" stands for a
  // connection still open.
  Result<Message> read(const ControlObserver& on_control) override {
    while (next_ < script_.size()) {
      const Step& step = script_[next_++];
      front_end_.advance(step.advance);
      const MessageKind kind = step.message.kind;
      if (kind == MessageKind::text || kind == MessageKind::binary) return step.message;
      const bool go_on = on_control(kind);
      if (kind == MessageKind::close) return Message{MessageKind::close, {}};
      if (!go_on) return Error("read stopped");
    }
    return Error("end of script");
  }
  Status send_text(std::string_view reply) override {
    // Records only the reply's message field, or a marker when the reply is not a readable
    // response, and reports every send as sent.
    auto response = brevane_protocol::read_response_json(reply);
    replies.push_back(response.ok() ? response->message : "<unreadable reply>");
    return brevane_protocol::ok_status();
  }
  void send_close() override { ++closes; }
  // Counts going-away frames and returns the status the test configured, so sending can be made to
  // fail.
  Status send_going_away() override {
    ++going_away_closes;
    return going_away;
  }

  std::vector<std::string> replies;
  int closes = 0;
  int going_away_closes = 0;
  Status going_away;  // what sending the close frame "going away" comes to

 private:
  std::vector<Step> script_;
  std::size_t next_ = 0;
  FrontEnd& front_end_;
};

std::vector<std::string> times(std::size_t count, const std::string& reply) { return std::vector<std::string>(count, reply); }

std::vector<std::string> then(std::vector<std::string> first, std::initializer_list<std::string> rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

TEST(MessageLoopTest, LimitsStrikesAndEndings) {
  const std::string snapshot = R"({"command":"snapshot"})";
  const std::string export_ledger = R"({"command":"export_ledger"})";
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<std::string> replies;
    bool closed;              // the server sent a close frame
    std::string ending;       // the loop's error; "end of script": still open
    std::function<void(FrontEnd&)> prepare = nullptr;
    std::uint64_t pilot_cap = 256;
  };
  // Worked traces. Each connection's message bucket holds 60 and refills 30 a second, one token
  // per 33.3 ms, so after 60 texts a text 34 ms later finds 1.02 and is answered, while the next
  // is refused. 30 pings and 29 pongs spend 59 tokens, leaving one for a text. A message refusal
  // replies RATE and closes. A connection's export token returns after 30 s: refused at 29999 ms,
  // served at 30000 ms.
  const Case cases[] = {
      {"the 61st message of a burst ends the connection", repeat(61, text("x")), then(times(60, INVALID), {RATE}),
       true, ""},
      {"pings and pongs take tokens like messages",
       join({repeat(30, control(MessageKind::ping)), repeat(29, control(MessageKind::pong)), {text("x"), text("x")}}),
       {INVALID, RATE}, true, ""},
      {"a ping beyond the budget ends the connection", join({repeat(60, text("x")), {control(MessageKind::ping)}}),
       then(times(60, INVALID), {RATE}), true, ""},
      {"a connection earns 30 tokens a second", join({repeat(60, text("x")), {text("x", 34ms), text("x")}}),
       then(times(61, INVALID), {RATE}), true, ""},
      {"the shared message bucket limits every connection", {text("x")}, {RATE}, true, "",
       [](FrontEnd& f) { f.drain(&Limits::messages); }},
      {"a binary message is answered and closed", {{{MessageKind::binary, "x"}, 0ms}},
       {"only JSON text messages are supported"}, true, ""},
      {"a close frame ends the connection quietly", {text("x"), control(MessageKind::close)}, {INVALID}, false, ""},
      {"a second export within 30 s is refused, the connection stays open",
       {text(export_ledger), text(export_ledger, 29999ms)}, {"Snapshot", EXPORT_RATE}, false, "end of script"},
      {"an export 30 s after the last one is served", {text(export_ledger), text(export_ledger, 30000ms)},
       {"Snapshot", "Snapshot"}, false, "end of script"},
      {"an empty shared export bucket still spends the connection's token",
       {text(export_ledger), text(export_ledger, 1000ms)}, {EXPORT_RATE, EXPORT_RATE}, false, "end of script",
       [](FrontEnd& f) { f.drain(&Limits::exports); }},
      {"a new pilot without a registration token is refused", {text(connect_text("newcomer")), text(snapshot)},
       {REGISTRATION_RATE, "Snapshot"}, false, "end of script", [](FrontEnd& f) { f.drain(&Limits::registrations); }},
      {"a full world refuses public registration", {text(connect_text("newcomer"))},
       {"public world registration capacity reached"}, false, "end of script",
       [](FrontEnd& f) { f.create_pilot("veteran"); }, 1},
      {"the fifth refused connect closes the connection",
       join({repeat(5, text(connect_text("veteran"))), {text(snapshot)}}),
       times(5, "resume token required for existing pilot"), true, "",
       [](FrontEnd& f) { f.create_pilot("veteran"); }},
      {"four refused connects and a success keep it open",
       join({repeat(4, text(connect_text("veteran"))), {text(connect_text("newcomer")), text(snapshot)}}),
       then(times(4, "resume token required for existing pilot"), {"Connected", "Snapshot"}), false, "end of script",
       [](FrontEnd& f) { f.create_pilot("veteran"); }},
      {"refusals of the registration limit are strikes too", repeat(5, text(connect_text("newcomer"))),
       times(5, REGISTRATION_RATE), true, "", [](FrontEnd& f) { f.drain(&Limits::registrations); }},
      {"a poisoned Limits lock ends the connection", {text("x")}, {}, false, "budget unavailable",
       [](FrontEnd& f) { poison(*f.front.limits); }},
      {"a poisoned server lock ends the connection", {text(snapshot)}, {}, false, "server state lock poisoned",
       [](FrontEnd& f) { poison(*f.front.server); }},
  };
  for (const Case& c : cases) {
    // In the drained-export case, the shared export bucket has one token again after 1000 ms, yet
    // the second export is refused, because the first refused export still spent the connection's
    // own token. Five refused connects in a row close the connection, while four refusals followed
    // by a success leave it open.
    FrontEnd front_end(c.pilot_cap);
    // prepare runs before the channel exists, so drained buckets, a created veteran or a poisoned
    // lock are in place for the first message.
    if (c.prepare) c.prepare(front_end);
    ScriptedChannel channel(c.script, front_end);
    PilotSlot pilot;
    // When the server closes the connection the loop ends well with an empty ending; an ending of
    // "end of script" means the loop was still reading when the script ran out.
    Status status = run_message_loop(channel, front_end.front, LOOPBACK, pilot);
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.ending) << c.name;
    EXPECT_EQ(channel.replies, c.replies) << c.name;
    // closed means exactly one send_close, and a quiet or failed ending means none.
    EXPECT_EQ(channel.closes, c.closed ? 1 : 0) << c.name;
  }
}

// At the stop, a message read after it is not run, and a read that the stop ended gets no
// error: either way a close frame "going away" ends the connection after its last reply. That
// frame is all its client learns of the stop, so a failure to send it is the connection's.
TEST(MessageLoopTest, TheStopEndsTheConnectionGoingAway) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    Status going_away;
  };
  const Case cases[] = {
      {"a message read after the stop", {text(R"({"command":"snapshot"})")}, {}},
      {"a read that the stop ended", {}, {}},
      {"a close frame that cannot be sent", {}, Error("Broken pipe")},
  };
  for (const Case& c : cases) {
    FrontEnd front_end;
    // The stop is requested before the loop starts, so its first read already meets it.
    front_end.front.stop->request(SIGTERM);
    ScriptedChannel channel(c.script, front_end);
    channel.going_away = c.going_away;
    PilotSlot pilot;
    const Status status = run_message_loop(channel, front_end.front, LOOPBACK, pilot);
    // The loop's result is exactly what sending the going-away frame returned.
    EXPECT_EQ(ending_of(status), ending_of(c.going_away)) << c.name;
    EXPECT_EQ(channel.replies, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(channel.closes, 0) << c.name;
    EXPECT_EQ(channel.going_away_closes, 1) << c.name;
  }
}

TEST(MessageLoopTest, ResumingIsNotChargedToTheRegistrationLimit) {
  FrontEnd front_end;
  // Created directly, so this spends no registration token.
  const std::string token = front_end.create_pilot("veteran");
  // With the registration bucket empty, a resume must still be served.
  front_end.drain(&Limits::registrations);
  ScriptedChannel channel({text(connect_text("veteran", token))}, front_end);
  PilotSlot pilot;
  (void)run_message_loop(channel, front_end.front, LOOPBACK, pilot);
  EXPECT_EQ(channel.replies, std::vector<std::string>{"Connected"});
  // The slot now names the resumed pilot.
  EXPECT_EQ(pilot, "veteran");
}

// Only a connect that creates its pilot keeps its registration token: refusals of the connect's
// own (version, name, token) give it back, so they cannot keep newcomers out.
TEST(MessageLoopTest, OnlyACreatedPilotSpendsARegistrationToken) {
  const std::string name_refusal = "pilot name must be 1-24 ASCII letters, digits, underscore or hyphen";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    double tokens_after;
  };
  const Case cases[] = {
      {"protocol version 99",
       R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":99,"pilot":"newcomer"})",
       "unsupported protocol version", 5},
      {"a name of 25 letters", connect_text(std::string(25, 'a')), name_refusal, 5},
      {"a name with a blank", connect_text("new comer"), name_refusal, 5},
      {"a token for an unknown pilot", connect_text("newcomer", std::string(64, 'a')),
       "unknown pilot; omit resume token to create", 5},
      {"a new pilot", connect_text("newcomer"), "Connected", 4},
  };
  // Each refused connect takes a registration token and gives it back, leaving five; only the
  // created pilot leaves four.
  for (const Case& c : cases) {
    FrontEnd front_end;
    ScriptedChannel channel({text(c.request)}, front_end);
    PilotSlot pilot;
    (void)run_message_loop(channel, front_end.front, LOOPBACK, pilot);
    EXPECT_EQ(channel.replies, std::vector<std::string>{c.reply}) << c.name;
    EXPECT_EQ(front_end.tokens(&Limits::registrations), c.tokens_after) << c.name;
  }

  // With one token left, refused connects in a row still leave it to the newcomer.
  FrontEnd front_end;
  // One token is left of the five.
  front_end.drain(&Limits::registrations, 1);
  // Three refusals in a row each take that one token and return it, so the newcomer still finds
  // it.
  ScriptedChannel channel({text(cases[0].request), text(cases[1].request), text(cases[0].request),
                           text(connect_text("newcomer"))},
                          front_end);
  PilotSlot pilot;
  (void)run_message_loop(channel, front_end.front, LOOPBACK, pilot);
  EXPECT_EQ(channel.replies, (std::vector<std::string>{cases[0].reply, cases[1].reply, cases[0].reply, "Connected"}));
}

// The replies to one connection from `address` that sends `script` and ends.
std::vector<std::string> serve(FrontEnd& front_end, const ClientAddress& address, std::vector<Step> script) {
  // Each call gets a fresh channel and PilotSlot, the state of one connection, while the FrontEnd
  // and its per-address budgets carry over between calls.
  ScriptedChannel channel(std::move(script), front_end);
  PilotSlot pilot;
  (void)run_message_loop(channel, front_end.front, address, pilot);
  return channel.replies;
}

const std::vector<std::string> CONNECTED = {"Connected"};

// The connections of one address share its message budget, in front of the shared one.
TEST(MessageLoopTest, AnAddressSharesOneMessageBudget) {
  FrontEnd front_end;
  const ClientAddress greedy = address_of("127.0.0.2");
  // Each connection's own burst of 60 is answered in full; together the two spend the address's
  // 120.
  EXPECT_EQ(serve(front_end, greedy, repeat(60, text("x"))), times(60, INVALID));
  EXPECT_EQ(serve(front_end, greedy, repeat(60, text("x"))), times(60, INVALID));
  EXPECT_EQ(serve(front_end, greedy, {text("x")}), std::vector<std::string>{RATE}) << "the address's 120 are spent";
  // With the clock unmoved, 480 means exactly the 120 answered messages were taken from the shared
  // bucket.
  EXPECT_EQ(front_end.tokens(&Limits::messages), 480) << "its refusal spent nothing shared";
  EXPECT_EQ(serve(front_end, address_of("127.0.0.3"), {text("x")}), std::vector<std::string>{INVALID});
}

// Five new pilots in a row from one address, then it waits for its own budget however full
// the shared one is, and spends nothing of it meanwhile; refusals of any other kind cost the
// address nothing.
TEST(MessageLoopTest, AnAddressSignsUpFiveThenWaitsItsTurn) {
  const std::string bad_version =
      R"({"command":"connect","supports_pioneer_interior":false,"protocol_version":99,"pilot":"newcomer"})";
  auto connects = [](const std::string& prefix, int count) {
    std::vector<Step> steps;
    for (int i = 1; i <= count; ++i) steps.push_back(text(connect_text(prefix + std::to_string(i))));
    return steps;
  };
  FrontEnd front_end;
  const ClientAddress a = address_of("127.0.0.2");
  // The four bad-version refusals cost nothing; five connects spend the address's burst of five
  // and the shared bucket's five; the sixth is refused.
  EXPECT_EQ(serve(front_end, a, join({repeat(4, text(bad_version)), connects("a", 6)})),
            then(times(4, "unsupported protocol version"), {"Connected", "Connected", "Connected", "Connected",
                                                            "Connected", REGISTRATION_RATE}));

  // The shared registration bucket refills one token every 12 s.
  front_end.advance(12s);  // one shared token back
  // The address's own token needs ten minutes, so it is refused, and that refusal leaves the
  // shared token untouched.
  EXPECT_EQ(serve(front_end, a, {text(connect_text("a7"))}), std::vector<std::string>{REGISTRATION_RATE});
  // Another address takes the token left behind, which empties the shared bucket again.
  EXPECT_EQ(serve(front_end, address_of("127.0.0.3"), {text(connect_text("b1"))}), CONNECTED)
      << "the refusal left the shared token";

  // The shared bucket's refusals leave an address its own tokens.
  const ClientAddress c = address_of("127.0.0.4");
  // Refused by the empty shared bucket, these four attempts leave c's own five tokens unspent.
  EXPECT_EQ(serve(front_end, c, connects("c", 4)), times(4, REGISTRATION_RATE));
  // Sixty seconds refill the shared bucket's five at one per 12 s.
  front_end.advance(60s);
  EXPECT_EQ(serve(front_end, c, connects("c", 5)), times(5, "Connected"));
  // c's own five are spent now, so the sixth is refused.
  EXPECT_EQ(serve(front_end, c, {text(connect_text("c6"))}), std::vector<std::string>{REGISTRATION_RATE});
}

// One client asking for a new pilot every 250 ms for 45 s, on a fresh connection each time,
// while newcomers on other addresses each ask once a second until they get in: after its own
// five, every token the shared bucket refills goes to a newcomer.
TEST(MessageLoopTest, OneAddressAskingWithoutPauseLeavesNewcomersTheRefill) {
  FrontEnd front_end;
  const ClientAddress greedy = address_of("127.0.0.2");
  int greedy_pilots = 0;
  int newcomers_in = 0;
  // 180 steps 250 ms apart cover 0 to 44.75 s.
  for (int step = 0; step < 180; ++step) {
    if (step > 0) front_end.advance(250ms);
    // The greedy client asks first at every instant.
    if (serve(front_end, greedy, {text(connect_text("g" + std::to_string(step)))}) == CONNECTED) ++greedy_pilots;
    // Newcomers ask at 0.5 s, 1.5 s and so on, once a second, always after the greedy client's
    // request at the same instant.
    if (step % 4 != 2) continue;
    // The same newcomer address asks again until it gets in; only then does the next address take
    // its place.
    const ClientAddress newcomer = address_of("127.0.1." + std::to_string(newcomers_in + 1));
    if (serve(front_end, newcomer, {text(connect_text("n" + std::to_string(newcomers_in)))}) == CONNECTED) {
      ++newcomers_in;
    }
  }
  EXPECT_EQ(greedy_pilots, 5) << "its own five, all at the start";
  // The greedy address's own budget stays empty for ten minutes, so each of its refusals leaves
  // the shared token that refills at 12, 24 and 36 s to the next newcomer; the refill at 48 s
  // comes after the run ends.
  EXPECT_EQ(newcomers_in, 3) << "the tokens refilled at 12, 24 and 36 s";
}

// Every connection brings an export token of its own; its address's budget holds all of them
// to two at once, then one every four seconds, without spending the shared bucket's.
TEST(MessageLoopTest, AnAddressSharesOneExportBudget) {
  const std::string export_ledger = R"({"command":"export_ledger"})";
  const std::vector<std::string> exported = {"Snapshot"};
  FrontEnd front_end;
  const ClientAddress a = address_of("127.0.0.2");
  // Each fresh connection brings its own export token; the address's burst of two serves these
  // first two.
  EXPECT_EQ(serve(front_end, a, {text(export_ledger)}), exported);
  EXPECT_EQ(serve(front_end, a, {text(export_ledger)}), exported);
  // One second is enough for the shared bucket but not for the address's four-second refill, so
  // the address's budget refuses the next export.
  front_end.advance(1s);  // one shared token back
  EXPECT_EQ(serve(front_end, a, {text(export_ledger)}), std::vector<std::string>{EXPORT_RATE});
  EXPECT_EQ(serve(front_end, address_of("127.0.0.3"), {text(export_ledger)}), exported);
  front_end.advance(3s);
  // Four seconds after t0 the address has one export token back.
  EXPECT_EQ(serve(front_end, a, {text(export_ledger)}), exported);
}

// ---- serve_ws over loopback TCP ------------------------------------------------------------

// The client's side of a connection: raw bytes, and frames built and read by hand.
class RawClient {
 public:
  // The descriptor is cached so each call uses it without asking the Socket.
  explicit RawClient(Socket socket) : socket_(std::move(socket)), fd_(socket_.fd()) {}

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising
      // SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // A failed or zero-byte send drops the rest silently; the reads that follow show what the
      // server actually got.
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything up to the end of the stream (or 20 s of silence, which fails the test).
  std::string read_to_end() {
    std::string all;
    char chunk[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // Each wait for data may last up to 20 s, so a server that keeps sending never trips this
      // limit.
      if (::poll(&p, 1, 20000) <= 0) {
        ADD_FAILURE() << "the server neither answered nor closed";
        return all;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is the end of the stream and a negative value is an error; both return what has been
      // read so far.
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Half-closes, so the server reads end of stream after the request while this side can still
  // read the answer.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // The HTTP head of the answer, read byte by byte so that nothing after it is taken.
  std::string read_head() {
    // Reading one byte per recv stops exactly at the blank line, leaving frames sent right after
    // the 101 for read_to_end; end of stream or an error returns whatever head has arrived.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    return head;
  }

 private:
  Socket socket_;
  int fd_;
};

// A masked client frame.
std::string client_frame(unsigned char opcode, std::string_view payload, bool masked = true) {
  // The final-fragment bit is set along with the opcode; a test clears it by overwriting this
  // byte.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  // Length encoding: under 126 bytes, the length goes in the second byte; up to 0xffff, a 126
  // marker and two bytes, so 16384 becomes 126, 0x40, 0x00 and 16385 becomes 126, 0x40, 0x01;
  // beyond that, 127 and eight bytes.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  // A fixed mask key, so frames are built the same way on every run.
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Each payload byte is XORed with the key byte at its index mod 4; unmasked frames copy the
    // payload as is.
    frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return frame;
}

struct Frame {
  unsigned opcode;
  std::string payload;
};

// The server's frames, unmasked, in the order sent.
std::vector<Frame> server_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  // A frame needs at least its two header bytes, opcode and length.
  while (bytes.size() >= 2) {
    // Server frames carry no mask, so no key is read after the length.
    std::size_t size = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t at = 2;
    const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    // A frame that arrived only in part ends the parse, and its tail is dropped.
    if (bytes.size() < at + extended) break;
    // A 126 or 127 marker is not a length, so the extended bytes rebuild the size from zero.
    if (extended != 0) size = 0;
    for (std::size_t i = 0; i < extended; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += extended;
    if (bytes.size() < at + size) break;
    // The opcode is the low four bits of the first byte.
    frames.push_back({static_cast<unsigned char>(bytes[0]) & 0x0fu, std::string(bytes.substr(at, size))});
    bytes.remove_prefix(at + size);
  }
  return frames;
}

// Runs serve_ws on one end of a loopback connection while `talk` plays the client.
Status serve_one(const PublicFrontEnd& front, const std::function<void(RawClient&)>& talk) {
  // Runs serve_ws on one end of a connected loopback pair while `talk` plays the client on the
  // other.
  auto [served, client_end] = brevane_testing::loopback_pair();
  Status status;
  // status is written only on the server thread and read only after join.
  std::thread server([&] { status = serve_ws(std::move(served), front, LOOPBACK); });
  {
    // The client lives only in this scope, so it is gone before the join below.
    RawClient client(std::move(client_end));
    talk(client);
  }
  server.join();
  return status;
}

TEST(ServeWsTest, AnswersBeforeTheHandshake) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    std::string ending;
    bool ticked = false;
  };
  const std::string rejected = "WebSocket handshake rejected";
  // Any refusal after a whole head ends with "WebSocket handshake rejected"; 16385 bytes with no
  // blank line end as too large; input that ends before a head gets neither an answer nor an
  // error; bytes that cannot start an HTTP request get 400 at once. A frame sent along with the
  // head, or a malformed upgrade, gets no answer.
  const Case cases[] = {
      {"readiness before the first tick", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", readiness_answer(false), ""},
      {"readiness after a tick", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", readiness_answer(true), "", true},
      {"a query gets 404", upgrade_head("/ws?token=1"), NOT_FOUND, rejected},
      {"a foreign Origin gets 403", upgrade_head("/ws", "https://play.example/"), FORBIDDEN, rejected},
      {"a malformed upgrade gets no answer", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", "", rejected},
      {"GET /health?probe is no readiness request", "GET /health?probe HTTP/1.1\r\nHost: x\r\n\r\n", "", rejected},
      {"a frame sent with the head gets no answer", upgrade_head() + client_frame(0x1, "{}"), "", rejected},
      {"a head above 16384 bytes", std::string(16385, 'a'), "", "handshake too large"},
      {"input that ends before the head", "GET /ws HTTP/1.1\r\n", "", ""},
      // What cannot open an HTTP request is told so without waiting for the rest.
      {"a line-protocol request", "{\"command\":\"snapshot\"}\n", BAD_REQUEST, rejected},
      {"a TLS hello", std::string("\x16\x03\x01\x00\x02\x01\x00", 7), BAD_REQUEST, rejected},
      {"empty lines before a request line", "\r\nGET /ws HTTP/1.1\r\n", "", ""},
  };
  for (const Case& c : cases) {
    FrontEnd front_end;
    // Stamps a tick just now in the heartbeat's milliseconds-plus-one form, so the answer is
    // ready.
    if (c.ticked) {
      const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                                    front_end.front.heartbeat->started);
      front_end.front.heartbeat->last_tick = static_cast<std::uint64_t>(elapsed.count()) + 1;
    }
    std::string answer;
    const Status status = serve_one(front_end.front, [&](RawClient& client) {
      client.send(c.request);
      // The half-close lets serve_ws see the input end after the request.
      client.shutdown_write();
      answer = client.read_to_end();
    });
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(ending_of(status), c.ending) << c.name;
  }
}

struct ExpectedFrame {
  // The opcode must match; content is checked only when present.
  unsigned opcode;
  // nullopt: any payload is accepted.
  std::optional<std::string> content;  // a text frame's reply message, another frame's payload
};

// The server's frames in `bytes` are `expected`, in order.
void expect_frames(std::string_view bytes, const std::vector<ExpectedFrame>& expected, const char* name) {
  // Checks that the server's frames in `bytes` are `expected`, in order.
  const std::vector<Frame> frames = server_frames(bytes);
  // ASSERT leaves this void helper at once, so a count mismatch skips the per-frame checks.
  ASSERT_EQ(frames.size(), expected.size()) << name;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, expected[i].opcode) << name << ", frame " << i;
    if (!expected[i].content) continue;
    // A text frame is compared by its reply's message, or by the raw payload when that is not a
    // readable response.
    if (frames[i].opcode == 0x1) {
      auto reply = brevane_protocol::read_response_json(frames[i].payload);
      EXPECT_EQ(reply.ok() ? reply->message : frames[i].payload, *expected[i].content) << name << ", frame " << i;
    } else {
      EXPECT_EQ(frames[i].payload, *expected[i].content) << name << ", frame " << i;
    }
  }
}

TEST(ServeWsTest, MessagesOverTheProtocolLayer) {
  // close_any accepts any close payload; close_plain demands an empty one.
  const ExpectedFrame close_any{0x8, std::nullopt};
  const ExpectedFrame close_plain{0x8, ""};
  std::string sixty_one_pings;
  std::vector<ExpectedFrame> sixty_pongs;
  // Sixty pings are ponged with their payload echoed; the 61st is refused with a RATE text, then a
  // plain close.
  for (int i = 0; i < 61; ++i) sixty_one_pings += client_frame(0x9, "p");
  for (int i = 0; i < 60; ++i) sixty_pongs.push_back({0xA, "p"});
  std::string fragmented = client_frame(0x1, R"({"command":)");
  // The first frame becomes a text frame without its final bit; the continuation frame, opcode
  // 0x0, completes the message.
  fragmented[0] = 0x01;  // not final
  fragmented += client_frame(0x0, R"("snapshot"})");
  sixty_pongs.push_back({0x1, RATE});
  sixty_pongs.push_back(close_plain);
  struct Case {
    const char* name;
    std::string frames;
    std::vector<ExpectedFrame> expected;
    std::optional<std::string> ending;  // none: any error
  };
  const Case cases[] = {
      {"a message is answered, a ping ponged, a close answered",
       client_frame(0x1, "x") + client_frame(0x9, "hi") + client_frame(0x8, ""),
       {{0x1, INVALID}, {0xA, "hi"}, close_any}, ""},
      {"a fragmented message is read whole", fragmented + client_frame(0x8, ""), {{0x1, "Snapshot"}, close_any}, ""},
      {"a message of 16384 bytes is read", client_frame(0x1, std::string(16384, 'x')) + client_frame(0x8, ""),
       {{0x1, INVALID}, close_any}, ""},
      {"a message of 16385 bytes ends the connection unanswered", client_frame(0x1, std::string(16385, 'x')),
       {close_any}, std::nullopt},
      {"an unmasked frame ends the connection unanswered", client_frame(0x1, "x", false), {close_any}, std::nullopt},
      {"a text message that is not UTF-8 ends the connection", client_frame(0x1, "\xff"), {close_any}, std::nullopt},
      {"a binary message is answered, then closed", client_frame(0x2, "x"),
       {{0x1, "only JSON text messages are supported"}, close_plain}, ""},
      {"the 61st ping of a burst ends the connection", sixty_one_pings, sixty_pongs, ""},
  };
  for (const Case& c : cases) {
    FrontEnd front_end;
    std::string head;
    std::string rest;
    const Status status = serve_one(front_end.front, [&](RawClient& client) {
      // A head with no Origin, which the handshake accepts.
      client.send(upgrade_head());
      head = client.read_head();
      client.send(c.frames);
      rest = client.read_to_end();
    });
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << c.name << ": " << head;
    // The Accept value that the fixed key in upgrade_head must produce.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << c.name;
    EXPECT_NE(head.find("\r\nServer: brevane-server\r\n"), std::string::npos) << c.name << ": no library banner";
    expect_frames(rest, c.expected, c.name);
    if (c.ending) {
      EXPECT_EQ(ending_of(status), *c.ending) << c.name;
    } else {
      EXPECT_FALSE(status.ok()) << c.name;
    }
    // After every ending, no pilot is left present, so the session was ended.
    EXPECT_TRUE(front_end.front.server->lock()->presence().empty()) << c.name << ": the session ended";
  }
}

// A command that waited its turn (the server lock, held here) for longer than a reply may take
// to be written still runs and gets its reply, and the connection serves on; met by the stop
// while it waited, it gets the close frame "going away". A frame's time counts from when it is
// ready, not from when the message was read.
TEST(ServeWsTest, AFrameGetsItsTimeFromWhenItIsReadyHoweverLongTheMessageWaitedItsTurn) {
  const ExpectedFrame close_any{0x8, std::nullopt};
  struct Case {
    const char* name;
    bool stop_while_waiting;
    std::vector<ExpectedFrame> expected;
  };
  const Case cases[] = {
      {"its reply, then the next one", false, {{0x1, "Connected"}, {0x1, "Snapshot"}, close_any}},
      {"the stop's close frame", true, {{0x8, std::string("\x03\xe9", 2)}}},
  };
  for (const Case& c : cases) {
    FrontEnd front_end;
    PublicFrontEnd& front = front_end.front;
    // The time a ready reply frame has to be written.
    front.reply_time = 1000ms;
    std::string rest;
    const Status status = serve_one(front, [&](RawClient& client) {
      client.send(upgrade_head());
      client.read_head();
      {
        // The test thread holds the server lock, so serve_ws's command must queue behind it.
        auto held = front.server->lock();
        client.send(client_frame(0x1, connect_text("patient")));
        // Waits until the message has been read and serve_ws's thread is queued on the lock.
        ASSERT_TRUE(testing::eventually([&] { return front.server->waiting() == 1; }));
        // The message was read before it queued on the lock: a time counted from then is over.
        std::this_thread::sleep_for(front.reply_time);
        // In the stop case, the stop arrives while the command is still waiting its turn.
        if (c.stop_while_waiting) front.stop->request(SIGTERM);
      }
      // Without the stop, the connection must keep serving: a snapshot, then a close.
      if (!c.stop_while_waiting) client.send(client_frame(0x1, R"({"command":"snapshot"})") + client_frame(0x8, ""));
      rest = client.read_to_end();
    });
    // Both cases end well: the late reply still goes out, or the going-away frame is sent.
    EXPECT_EQ(ending_of(status), "") << c.name;
    expect_frames(rest, c.expected, c.name);
  }
}

}  // namespace
}  // namespace brevane_server
