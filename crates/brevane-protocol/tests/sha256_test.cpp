/*
 * Tests the SHA-256 helpers: the one-shot sha256 and sha256_hex functions, the incremental
 * Sha256Hasher, and to_hex. Each known input is hashed three ways, and every way must give the
 * same lowercase hex digest. The hasher is also checked to start over after finish and to keep
 * pending input across a move. Concurrent one-shot calls on several threads must each still give
 * the expected digest.
 */
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace brevane_protocol {
namespace {

// Pairs an input with its expected digest, written as lowercase hex.
struct Vector {
  std::string input;
  std::string hex;
};

// Builds the list anew on each call, including the million-character input; the thread test relies
// on index 1 being the "abc" entry.
std::vector<Vector> known_vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The first ledger entry's hash input: exactly what an outside checker hashes.
      {"[1,1,1767225600000,\"0000000000000000000000000000000000000000000000000000000000000000\","
       "{\"event\":\"pilot_created\",\"pilot\":\"miner\"}]",
       "17c356e13b8fa083b0900cba97d996ba4217e5f1c2ab848bf8ef5645d8579452"},
  };
}

TEST(Sha256Test, KnownVectorsOneShotAndIncremental) {
  for (const Vector& v : known_vectors()) {
    SCOPED_TRACE(v.input.substr(0, 40));
    EXPECT_EQ(sha256_hex(v.input), v.hex);
    EXPECT_EQ(to_hex(sha256(v.input)), v.hex);

    // Uneven pieces, including empty ones, must not change the digest.
    Sha256Hasher hasher;
    std::string_view rest = v.input;
    std::size_t piece = 0;
    // Piece sizes run 0, 1, 4, 13, 40, ... (piece * 3 + 1), so the first update is empty and later
    // ones are uneven. For "abc" the pieces are "", "a", then 4 is clamped to the remaining "bc".
    // substr clamps the last piece, and min keeps remove_prefix within the view.
    while (!rest.empty()) {
      hasher.update(rest.substr(0, piece));
      rest.remove_prefix(std::min(piece, rest.size()));
      piece = piece * 3 + 1;
    }
    // An empty update after all the data must leave the pending state unchanged.
    hasher.update("");
    EXPECT_EQ(to_hex(hasher.finish()), v.hex);
  }
}

// finish returns the digest and leaves the hasher as if new, so a second finish with no input
// gives the empty-input digest. A moved-to hasher keeps the "abc" that was fed before the move.
TEST(Sha256Test, HasherStartsOverAfterFinish) {
  Sha256Hasher hasher;
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(hasher.finish(), sha256("abc"));
  EXPECT_EQ(hasher.finish(), sha256(""));
  hasher.update("abc");
  Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Sha256Test, ToHexIsLowercaseHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(to_hex({}), "");
}

// Each thread writes only its own slot in failures, so the counters need no lock. They are read
// only after every join.
TEST(Sha256Test, ThreadsHashIndependently) {
  // Each thread reuses its own context; interleaved use must not mix states.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  const std::string expected = known_vectors()[1].hex;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures, &expected] {
      for (int i = 0; i < 200; ++i) {
        if (sha256_hex("abc") != expected) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace brevane_protocol
