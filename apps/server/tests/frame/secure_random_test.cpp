/*
 * Checks that secure_random_bytes returns exactly the requested number of bytes, zero included,
 * and that sixteen 32-byte draws are all distinct.
 */
#include "frame/secure_random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace brevane_server {
namespace {

TEST(SecureRandomTest, ReturnsRequestedCountOfFreshBytes) {
  // Zero is included, so an empty request must still succeed with an empty result.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{4096}}) {
    auto bytes = secure_random_bytes(count);
    ASSERT_TRUE(bytes.ok()) << bytes.error().joined();
    EXPECT_EQ(bytes->size(), count);
  }
  // 32 random bytes never repeat in practice, nor come back all zero.
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 16; ++i) {
    auto bytes = secure_random_bytes(32);
    ASSERT_TRUE(bytes.ok());
    EXPECT_NE(*bytes, std::vector<std::uint8_t>(32, 0));
    // insert reports false for a repeat, so any duplicate among the sixteen draws fails here.
    EXPECT_TRUE(seen.insert(*bytes).second);
  }
}

}  // namespace
}  // namespace brevane_server
