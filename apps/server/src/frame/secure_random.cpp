/*
 * Fills a vector of the requested size from OpenSSL's RAND_bytes, and turns a failure into an
 * Error whose cause is OpenSSL's first queued error text, or a fixed cause when none was queued.
 */
#include "frame/secure_random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>
#include <utility>

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::Result;

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count) {
  // RAND_bytes takes an int length, so larger counts are refused before anything is allocated.
  if (count > static_cast<std::size_t>(INT_MAX)) {
    return Error("cannot generate secure random bytes").caused_by("request too large");
  }
  std::vector<std::uint8_t> bytes(count);
  if (count == 0) return bytes;
  // Empties the thread's error queue so that the code read below belongs to this call.
  ERR_clear_error();
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    Error error("cannot generate secure random bytes");
    const unsigned long code = ERR_get_error();
    if (code == 0) return std::move(error).caused_by("random generator unavailable");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::move(error).caused_by(text);
  }
  return bytes;
}

}  // namespace brevane_server
