// The TLS readiness probe: asks a running server's "GET /health" under TLS, trusting only the
// given CA file and checking the certificate for the given name, and turns the answer into
// the program's verdict.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace brevane_server::tls {

using brevane_protocol::Status;

// Succeeds only when the server at `address`, verified against the certificates of `ca_path`
// for `server_name` (a DNS name or an IP address), says that its simulation is ready.
Status check_health(const std::string& address, const std::string& ca_path, const std::string& server_name);

enum class HealthVerdict { undecided, ready, not_ready, invalid };

// The verdict on the answer bytes received so far: undecided until the head and 25 body
// bytes are in, or until 1024 bytes came without a decision.
HealthVerdict judge_health_answer(std::string_view answer);

// Dot-separated labels of 1 to 63 letters, digits, "-" and "_", neither starting nor ending
// with "-", at most 253 bytes in all, the last label not all digits.
bool is_dns_name(std::string_view name);

}  // namespace brevane_server::tls
