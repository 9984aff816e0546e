// SHA-256 digests (ledger entry hashes, resume-token hashes) and lowercase hex encoding.
// The OpenSSL digest is fetched once per process; one-shot hashing reuses a context per thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brevane_protocol {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// The digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);

// Two lowercase hexadecimal characters per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Hashes text that arrives in pieces, such as JSON written straight into the hasher.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  void update(std::string_view data);
  // Returns the digest of everything passed to update() and starts over empty.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx();

  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
};

}  // namespace brevane_protocol
