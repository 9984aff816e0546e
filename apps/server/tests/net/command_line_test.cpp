/*
 * Tests the server's command-line parser and its error report. They cover the defaults, how
 * repeated and odd values are read, and which arguments end parsing in help mode. They also pin
 * the exact message for each refusal, the probe mode chosen by the three TLS health options
 * together, and the layout of an error with one or more causes.
 */
#include <gtest/gtest.h>

#include "net/command_line.hpp"

namespace brevane_server {
namespace {

// Takes the vector by value so each test can pass its arguments as a braced list.
Result<CommandLine> parse(std::vector<std::string> args) { return parse_server_command_line(args); }

TEST(ServerCommandLineTest, DefaultsAndValues) {
  auto none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->mode, CommandLine::Mode::serve);
  EXPECT_EQ(none->options.bind, "127.0.0.1:7777");
  EXPECT_EQ(none->options.db, "data/brevane.sqlite");
  EXPECT_FALSE(none->options.ws_bind.has_value());
  EXPECT_EQ(none->options.ws_max_pilots, 256u);
  EXPECT_EQ(none->options.ws_origins, built_in_origins());

  // An option takes the next argument as its value even when that looks like an option, so the
  // first `--bind` takes "--db". Later values replace earlier ones, so the last `--bind` and
  // `--db` win, while each `--ws-origin` is appended, duplicates kept.
  auto given = parse({"--bind", "--db", "--bind", "127.0.0.1:0", "--ws-origin", "https://a", "--ws-origin",
                      "https://a", "--ws-max-pilots", "+64", "--db", "x.sqlite"});
  ASSERT_TRUE(given.ok()) << given.error().message();
  EXPECT_EQ(given->options.bind, "127.0.0.1:0");
  EXPECT_EQ(given->options.db, "x.sqlite");
  // A leading '+' before digits is accepted, giving 64; a lone "+" is refused in the cases below.
  EXPECT_EQ(given->options.ws_max_pilots, 64u);
  // The built-in origins come first, four of them, then the two given ones in order.
  ASSERT_EQ(given->options.ws_origins.size(), 6u);
  EXPECT_EQ(given->options.ws_origins[4], "https://a");
  EXPECT_EQ(given->options.ws_origins[5], "https://a");
  EXPECT_EQ(parse({"--ws-max-pilots", "1024"})->options.ws_max_pilots, 1024u);
}

TEST(ServerCommandLineTest, HelpStopsReadingAtOnce) {
  // Once `--help` or `-h` is read the rest is not looked at, so a later unknown argument is
  // ignored; one read before it is still refused.
  EXPECT_EQ(parse({"--help", "--bogus"})->mode, CommandLine::Mode::help);
  EXPECT_EQ(parse({"--db", "x", "-h"})->mode, CommandLine::Mode::help);
  EXPECT_EQ(parse({"--bogus", "--help"}).error().message(), "unknown argument: --bogus");
  EXPECT_EQ(std::string(SERVER_HELP_TEXT).find("(default256).\n") != std::string::npos, true);
}

TEST(ServerCommandLineTest, Refusals) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bind"}, "--bind requires an address"},
      {{"--db"}, "--db requires a path"},
      {{"--ws-bind"}, "--ws-bind requires an address"},
      {{"--tls-cert"}, "--tls-cert requires a PEM path"},
      {{"--tls-key"}, "--tls-key requires a PEM path"},
      {{"--ws-origin"}, "--ws-origin requires an exact HTTPS origin"},
      {{"--ws-max-pilots"}, "--ws-max-pilots requires a count"},
      {{"--tls-health"}, "--tls-health requires an address"},
      {{"--tls-ca"}, "--tls-ca requires a PEM path"},
      {{"--tls-server-name"}, "--tls-server-name requires a DNS name"},
      {{"--ws-max-pilots", "0"}, "public pilot cap must be1..1024"},
      {{"--ws-max-pilots", "1025"}, "public pilot cap must be1..1024"},
      {{"--ws-max-pilots", "-1"}, "invalid digit found in string"},
      {{"--ws-max-pilots", "+"}, "invalid digit found in string"},
      {{"--ws-max-pilots", " 1"}, "invalid digit found in string"},
      {{"--ws-max-pilots", ""}, "cannot parse integer from empty string"},
      {{"--ws-max-pilots", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--ws-max-pilots", "0", "--help"}, "public pilot cap must be1..1024"},
      {{"--bind=1"}, "unknown argument: --bind=1"},
      {{"--tls-health", "a:1"}, "--tls-health requires --tls-ca"},
      {{"--tls-health", "a:1", "--tls-ca", "ca.pem"}, "--tls-health requires --tls-server-name"},
      {{"--tls-ca", "ca.pem"}, "--tls-ca and --tls-server-name require --tls-health"},
      {{"--tls-server-name", "x"}, "--tls-ca and --tls-server-name require --tls-health"},
  };
  // Every option that takes a value is refused when nothing follows it. The pilot cap is checked
  // as soon as it is read, so "0" is refused before a later `--help` is reached. The
  // `--option=value` form is not recognised.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // With all three TLS health options the mode is probe, and parsing accepts a `--db` path beside
  // them as given.
  auto probe = parse({"--tls-health", "a:1", "--tls-ca", "ca.pem", "--tls-server-name", "x", "--db", "/nope"});
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->mode, CommandLine::Mode::probe);
}

TEST(ServerCommandLineTest, ErrorReport) {
  EXPECT_EQ(format_server_error(Error("plain")), "Error: plain\n");
  // A single cause is indented by four spaces without a number; two or more are numbered from 0 in
  // the order they were added.
  EXPECT_EQ(format_server_error(Error("outer").caused_by("inner")), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_server_error(Error("outer").caused_by("a").caused_by("b")),
            "Error: outer\n\nCaused by:\n    0: a\n    1: b\n");
}

}  // namespace
}  // namespace brevane_server
