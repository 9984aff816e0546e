// The readiness probe's judgement of an answer and of a server name.
#include "net/probe.hpp"

#include <gtest/gtest.h>

namespace brevane_server::tls {
namespace {

// Each case is a whole answer seen so far, so the cases pin down when the probe may still wait for
// more bytes and when it must decide.
TEST(ProbeTest, JudgesTheAnswerAsItArrives) {
  const std::string ready_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n\r\n";
  const std::string ready_body = R"({"simulation_ready":true})";
  struct Case {
    const char* name;
    std::string answer;
    HealthVerdict verdict;
  };
  // A body one byte over its length gives not_ready, not invalid. A head with no blank line stays
  // undecided up to 1023 bytes and turns invalid at 1024.
  const Case cases[] = {
      {"the server's ready answer", ready_head + ready_body, HealthVerdict::ready},
      {"the server's not-ready answer",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 26\r\n\r\n{\"simulation_ready\":false}",
       HealthVerdict::not_ready},
      {"other header lines", "HTTP/1.1 200 OK\r\nX-Other: 1\r\n\r\n" + ready_body, HealthVerdict::ready},
      {"a byte after the ready body", ready_head + ready_body + "\n", HealthVerdict::not_ready},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" + ready_body, HealthVerdict::not_ready},
      {"24 body bytes: not yet", ready_head + ready_body.substr(0, 24), HealthVerdict::undecided},
      {"the head alone: not yet", ready_head, HealthVerdict::undecided},
      {"1023 bytes without a blank line: not yet", std::string(1023, 'a'), HealthVerdict::undecided},
      {"1024 bytes without a blank line", std::string(1024, 'a'), HealthVerdict::invalid},
  };
  // The case name after << tells which row failed, since all rows share one EXPECT_EQ.
  for (const Case& c : cases) EXPECT_EQ(judge_health_answer(c.answer), c.verdict) << c.name;
}

TEST(ProbeTest, ServerNames) {
  struct Case {
    const char* name;
    std::string text;
    bool dns;
  };
  // Every label in the last case is at most 63 characters, so only the total length fails it: 4×60
  // + 20 + 4 dots = 264 > 253.
  const Case cases[] = {
      {"a host name", "localhost", true},
      {"a dotted name with digits, '-' and '_'", "ws-1.brevane_x.example", true},
      {"a label of 63 characters", std::string(63, 'a') + ".example", true},
      {"a label of 64 characters", std::string(64, 'a') + ".example", false},
      {"an empty text", "", false},
      {"an empty label", "a..example", false},
      {"a trailing dot", "localhost.", false},
      {"a blank", "bad name", false},
      {"a label starting with '-'", "-a.example", false},
      {"an all-digit last label", "1.2.3", false},
      {"more than 253 characters", std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                                        "." + std::string(60, 'd') + "." + std::string(20, 'e'),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dns_name(c.text), c.dns) << c.name;
}

}  // namespace
}  // namespace brevane_server::tls
