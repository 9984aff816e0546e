#include "sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace brevane_protocol {
namespace {

// SHA-256 from the default provider cannot fail short of memory exhaustion or a broken
// OpenSSL installation; the digest functions have no error result, so that ends the process.
[[noreturn]] void digest_failure(const char* what) {
  std::fprintf(stderr, "SHA-256 failure: %s\n", what);
  std::abort();
}

// Fetched once: an explicit fetch avoids the provider lookup that every EVP_sha256() use
// repeats. Static initialisation is thread-safe; the object lives until process exit.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* new_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) digest_failure("cannot allocate digest context");
  return ctx;
}

void digest_init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) digest_failure("init");
}

void digest_update(EVP_MD_CTX* ctx, std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) digest_failure("update");
}

Sha256Digest digest_final(EVP_MD_CTX* ctx) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) {
    digest_failure("final");
  }
  return digest;
}

struct ThreadCtx {
  EVP_MD_CTX* ctx = new_ctx();
  ThreadCtx() = default;
  ThreadCtx(const ThreadCtx&) = delete;
  ThreadCtx& operator=(const ThreadCtx&) = delete;
  ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Sha256Digest sha256(std::string_view data) {
  // One context per thread spares an allocation on every request's hash.
  thread_local ThreadCtx thread_ctx;
  digest_init(thread_ctx.ctx);
  digest_update(thread_ctx.ctx, data);
  return digest_final(thread_ctx.ctx);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

void Sha256Hasher::CtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(new_ctx()) { digest_init(ctx_.get()); }
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

evp_md_ctx_st* Sha256Hasher::ctx() {
  // A moved-from hasher starts over with a fresh context rather than dereferencing null.
  if (!ctx_) {
    ctx_.reset(new_ctx());
    digest_init(ctx_.get());
  }
  return ctx_.get();
}

void Sha256Hasher::update(std::string_view data) { digest_update(ctx(), data); }

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest = digest_final(ctx());
  digest_init(ctx_.get());
  return digest;
}

}  // namespace brevane_protocol
