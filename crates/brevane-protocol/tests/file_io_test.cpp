// Bounded reads of a file whose length is not known before the end (a /proc file, a file that
// grows while it is read): the buffer grows as the bytes come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "file_io.hpp"

namespace brevane_protocol {
namespace {

TEST(FileIoTest, ReadWithinTakesAStreamOfNoKnownLengthWholeUpToTheLimit) {
  constexpr std::size_t kLimit = 200000;
  struct Case {
    std::size_t size;
    bool refused;
  };
  // Around the first buffer, the first step of growth, the limit.
  const Case cases[] = {{0, false},      {15, false},     {16, false},         {65551, false},
                        {kLimit, false}, {kLimit + 1, true}, {kLimit + 70000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string sent(c.size, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i * 7 % 26);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([&] {
      EXPECT_TRUE(write_all(ends[1], sent).ok());
      ::close(ends[1]);
    });
    const Result<std::string> read = read_within(ends[0], kLimit);
    // What is left past the limit is drained, so that the writer ends.
    char rest[4096];
    while (::read(ends[0], rest, sizeof rest) > 0) {
    }
    writer.join();
    ::close(ends[0]);
    if (c.refused) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), "file exceeds 200000 bytes limit");
    } else {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_TRUE(*read == sent) << "the bytes read differ from those written";
    }
  }
}

}  // namespace
}  // namespace brevane_protocol
