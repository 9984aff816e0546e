// Where the server listens: the address it is given, or none at all.
#include "net/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevane_server {
namespace {

// The port is 1 to 5 decimal digits naming 0 to 65535, never a service name or a number the
// resolver would wrap; every refusal names the address as it was given.
TEST(ListenAddressTest, APortIsDigitsNamingZeroTo65535) {
  struct Case {
    const char* name;
    std::string address;
    std::string refusal;       // the cause beneath "cannot listen on ADDRESS"; empty: it listens
    std::string listening_on = {};  // the start of the local address it listens on
  };
  const Case cases[] = {
      {"77777 would wrap to 12241", "127.0.0.1:77777", "invalid port value"},
      {"65536 would wrap to 0", "127.0.0.1:65536", "invalid port value"},
      {"an empty port would be 0", "127.0.0.1:", "invalid port value"},
      {"a service name", "127.0.0.1:echo", "invalid port value"},
      {"a sign", "127.0.0.1:+80", "invalid port value"},
      {"a blank", "127.0.0.1: 80", "invalid port value"},
      {"six digits", "127.0.0.1:000080", "invalid port value"},
      {"no port at all", "127.0.0.1", "invalid socket address"},
      {"0: the system's choice", "127.0.0.1:0", "", "127.0.0.1:"},
      {"five digits naming 0", "127.0.0.1:00000", "", "127.0.0.1:"},
      {"a bracketed IPv6 address", "[::1]:0", "", "[::1]:"},
      {"a host name", "localhost:0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = bind_listener(c.address);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(listener.ok());
      EXPECT_EQ(listener.error().chain(), (std::vector<std::string>{"cannot listen on " + c.address, c.refusal}));
      continue;
    }
    ASSERT_TRUE(listener.ok()) << listener.error().joined();
    const std::string local = local_address(*listener).value();
    EXPECT_EQ(local.rfind(c.listening_on, 0), 0u) << local;
    EXPECT_NE(local.substr(local.rfind(':')), ":0") << "the system chose no port";
  }

  // The highest port is a port: it listens there, unless something else already does.
  auto highest = bind_listener("127.0.0.1:65535");
  if (highest.ok()) {
    EXPECT_EQ(local_address(*highest).value(), "127.0.0.1:65535");
  } else {
    EXPECT_EQ(highest.error().chain().back(), "Address already in use");
  }
}

TEST(ListenAddressTest, BindAndResolverFailuresNameTheAddress) {
  auto first = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string address = local_address(*first).value();
  auto second = bind_listener(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), (std::vector<std::string>{"cannot listen on " + address, "Address already in use"}));

  // The resolver's own words (they differ with and without a name service) come beneath.
  auto nowhere = bind_listener("no-such-host.invalid:7777");
  ASSERT_FALSE(nowhere.ok());
  ASSERT_EQ(nowhere.error().chain().size(), 2u);
  EXPECT_EQ(nowhere.error().message(), "cannot listen on no-such-host.invalid:7777");
}

}  // namespace
}  // namespace brevane_server
