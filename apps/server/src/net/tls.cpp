#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "file_io.hpp"

namespace brevane_server {

using brevane_protocol::ok_status;
using brevane_protocol::system_error;

namespace {

constexpr const char* MISMATCH = "TLS certificate and key are invalid or do not match";

// Waits until `fd` is ready for `events` or `deadline` passes; false when, `stop` given, the
// stop came first. A call made after the deadline fails without touching the socket.
Result<bool> wait_ready(int fd, short events, MonotonicTime deadline, const StopControl* stop = nullptr) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return Error("transport deadline");
  BREVANE_ASSIGN_OR_RETURN(const Readiness readiness,
                           wait_for_socket(fd, events, stop, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  if (readiness == Readiness::timed_out) return system_error(ETIMEDOUT);
  return readiness == Readiness::ready;
}

// OpenSSL's reason for the oldest error it queued, or `fallback` when it queued none.
Error library_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return Error(reason);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

// A whole file's bytes, at most tls::PEM_FILE_LIMIT_BYTES; `open_message` over the path and
// the reason it could not be opened (not a regular file, say), `read_message` over the path and
// the reason it could not be read (the limit's, say), or the latter alone without one.
Result<std::string> read_file(const std::filesystem::path& path, const char* open_message,
                              const char* read_message) {
  // The file's path leads the reason, so an operator with two PEM files sees which one.
  const auto failed = [&path](const Error& error) { return path.string() + ": " + error.message(); };
  auto file = brevane_protocol::open_regular_file(path.string());
  if (!file.ok()) return Error(open_message).caused_by(failed(file.error()));
  auto bytes = brevane_protocol::read_within(file->get(), tls::PEM_FILE_LIMIT_BYTES);
  if (bytes.ok()) return bytes;
  if (read_message == nullptr) return Error(failed(bytes.error()));
  return Error(read_message).caused_by(failed(bytes.error()));
}

// Bytes that are wiped when they go: a private key's text and DER form.
class Secret {
 public:
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  const std::string& bytes() const { return bytes_; }

 private:
  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::string bytes_;
};

// One PEM block: its label and decoded bytes.
struct PemBlock {
  std::string label;
  Secret der{""};
  bool has_headers = false;  // an encrypted legacy key carries "Proc-Type" headers
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The next PEM block of `bio`; none at the end of the text.
Result<std::optional<PemBlock>> next_pem_block(BIO* bio) {
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemBlock>();
    }
    return library_error("malformed PEM block");
  }
  PemBlock block;
  block.label = name;
  block.has_headers = header != nullptr && header[0] != '\0';
  block.der = Secret(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return std::optional<PemBlock>(std::move(block));
}

std::unique_ptr<BIO, BioFree> memory_bio(std::string_view text) {
  // The size fits: BIO_new_mem_buf takes an int, and PEM files above 2 GiB are refused here.
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), size));
}

// The first unencrypted private key of a PEM text: PKCS#1 RSA, PKCS#8 or SEC1 EC; none
// when there is no such block.
Result<std::optional<Secret>> first_private_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return library_error("out of memory");
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(std::optional<PemBlock> block, next_pem_block(bio.get()));
    if (!block) return std::optional<Secret>();
    const bool key = block->label == "RSA PRIVATE KEY" || block->label == "PRIVATE KEY" ||
                     block->label == "EC PRIVATE KEY";
    if (key && !block->has_headers) return std::optional<Secret>(std::move(block->der));
  }
}

// Offers "http/1.1" when the client asks for it; a client that offers only other protocols
// is refused, one that offers none is served.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
  static constexpr std::string_view HTTP11 = "http/1.1";
  unsigned int at = 0;
  while (at < offered_length) {
    const unsigned int length = offered[at];
    if (length > offered_length - at - 1) break;
    if (length == HTTP11.size() && std::memcmp(offered + at + 1, HTTP11.data(), HTTP11.size()) == 0) {
      *out = offered + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += length + 1;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A context for TLS 1.2 and 1.3 that keeps no session from one connection to the next.
Result<tls::Config> new_context(const SSL_METHOD* method) {
  ERR_clear_error();
  tls::Config context(SSL_CTX_new(method));
  if (!context) return library_error("cannot create a TLS context");
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
    return library_error("cannot set the TLS versions");
  }
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(context.get(), 0);
  return context;
}

Result<tls::Config> server_context(const std::vector<tls::Certificate>& chain, const Secret& key_der) {
  BREVANE_ASSIGN_OR_RETURN(tls::Config context, new_context(TLS_server_method()));
  if (chain.empty()) return Error(MISMATCH).caused_by("no certificate in the chain");
  ERR_clear_error();
  if (SSL_CTX_set_cipher_list(context.get(), tls::TLS12_CIPHER_SUITES) != 1) {
    return library_error("cannot set the TLS 1.2 cipher suites");
  }
  if (SSL_CTX_use_certificate(context.get(), chain.front().get()) != 1) {
    return Error(MISMATCH).caused_by(library_error("unusable certificate").message());
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(context.get(), chain[i].get()) != 1) {
      return Error(MISMATCH).caused_by(library_error("unusable chain certificate").message());
    }
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(key_der.bytes().data());
  const auto length = static_cast<long>(std::min<std::size_t>(key_der.bytes().size(), LONG_MAX));
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(d2i_AutoPrivateKey(nullptr, &bytes, length), EVP_PKEY_free);
  if (!key) return Error(MISMATCH).caused_by(library_error("unreadable private key").message());
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return Error(MISMATCH).caused_by(library_error("key does not match the certificate").message());
  }
  SSL_CTX_set_alpn_select_cb(context.get(), select_http11, nullptr);
  return context;
}

// A TLS record opens with its content type (20 to 24) and the major version 3: enough to
// tell a TLS peer from a plain one.
constexpr std::size_t TLS_RECORD_SIGNATURE = 2;

bool is_tls_content_type(unsigned char type) { return type >= 20 && type <= 24; }

bool opens_tls_record(std::string_view bytes) {
  if (bytes.empty()) return true;  // nothing heard: no sign either way
  return is_tls_content_type(static_cast<unsigned char>(bytes[0])) && (bytes.size() < 2 || bytes[1] == 3);
}

// Whether a client's first byte can open a TLS record: a content type (a ClientHello's is 22),
// or the set top bit of the old two-byte-header hello that OpenSSL still reads. Plain text (an
// HTTP request, a line-protocol request) cannot.
bool can_open_tls_record(unsigned char first) { return is_tls_content_type(first) || first >= 0x80; }

// The record layer's side of a session: every read and write goes through the TimedSocket.
int link_read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  auto* link = static_cast<tls::Session::Link*>(BIO_get_data(bio));
  *done = 0;
  BIO_clear_retry_flags(bio);
  auto n = link->socket->read_unless_stopped(data, size);
  if (!n.ok()) {
    link->error = std::move(n).error();
    return 0;
  }
  // Not the end of the stream, which OpenSSL would answer with a fatal alert and a session that
  // writes no more: the stop's reply, close frame and close_notify are still to go out.
  if (!*n) {
    link->stopped = true;
    BIO_set_retry_read(bio);
    return 0;
  }
  if (**n == 0) {
    link->eof = true;
    return 0;
  }
  if (link->heard.size() < TLS_RECORD_SIGNATURE) {
    link->heard.append(data, std::min(**n, TLS_RECORD_SIGNATURE - link->heard.size()));
  }
  *done = **n;
  return 1;
}

int link_write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  auto* link = static_cast<tls::Session::Link*>(BIO_get_data(bio));
  *done = 0;
  BIO_clear_retry_flags(bio);
  auto n = link->socket->write_some(data, size);
  if (!n.ok()) {
    link->error = std::move(n).error();
    return 0;
  }
  *done = *n;
  return 1;
}

long link_control(BIO* bio, int command, long, void*) {
  const auto* link = static_cast<tls::Session::Link*>(BIO_get_data(bio));
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return link->eof ? 1 : 0;
  return 0;
}

}  // namespace

Result<std::size_t> TimedSocket::read_some(char* data, std::size_t size) {
  BREVANE_ASSIGN_OR_RETURN(const std::optional<std::size_t> n, read_unless_stopped(data, size));
  return n.value_or(0);
}

Result<std::optional<std::size_t>> TimedSocket::read_unless_stopped(char* data, std::size_t size) {
  return receive_unless_stopped(data, size, 0);
}

Result<std::optional<std::size_t>> TimedSocket::peek_unless_stopped(char* data, std::size_t size) {
  return receive_unless_stopped(data, size, MSG_PEEK);
}

Result<std::optional<std::size_t>> TimedSocket::receive_unless_stopped(char* data, std::size_t size, int flags) {
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(const bool ready, wait_ready(socket_.fd(), POLLIN, read_deadline, stop));
    if (!ready) return std::optional<std::size_t>();
    const ssize_t n = ::recv(socket_.fd(), data, size, MSG_DONTWAIT | flags);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return system_error(errno);
  }
}

Result<std::size_t> TimedSocket::write_some(const char* data, std::size_t size) {
  if (std::chrono::steady_clock::now() >= write_deadline) return Error("transport deadline");
  BREVANE_ASSIGN_OR_RETURN(const std::optional<std::size_t> n, send_before(socket_.fd(), data, size, write_deadline));
  if (!n) return system_error(ETIMEDOUT);
  return *n;
}

namespace tls {

void ContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void CertificateFree::operator()(X509* certificate) const { X509_free(certificate); }

Result<std::vector<Certificate>> read_certificates(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return library_error("out of memory");
  std::vector<Certificate> chain;
  for (;;) {
    BREVANE_ASSIGN_OR_RETURN(std::optional<PemBlock> block, next_pem_block(bio.get()));
    if (!block) return chain;
    if (block->label != "CERTIFICATE") continue;
    const auto* bytes = reinterpret_cast<const unsigned char*>(block->der.bytes().data());
    const auto length = static_cast<long>(std::min<std::size_t>(block->der.bytes().size(), LONG_MAX));
    Certificate certificate(d2i_X509(nullptr, &bytes, length));
    if (!certificate) return library_error("malformed certificate");
    chain.push_back(std::move(certificate));
  }
}

Result<Config> client_config(const std::vector<Certificate>& anchors) {
  BREVANE_ASSIGN_OR_RETURN(Config context, new_context(TLS_client_method()));
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  for (const Certificate& anchor : anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) return library_error("certificate refused by the trust store");
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // A server that closes without a close_notify is judged on what it sent.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

namespace {

// Whether `path` is a symbolic link whose stored target starts with the component "..data".
bool links_into_data(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return !error && target.begin() != target.end() && *target.begin() == "..data";
}

}  // namespace

Result<IdentityPaths> resolve_identity_paths(const std::filesystem::path& cert, const std::filesystem::path& key) {
  if (cert.parent_path() != key.parent_path() || !links_into_data(cert) || !links_into_data(key)) {
    return IdentityPaths{cert, key};
  }
  std::error_code error;
  const std::filesystem::path data = std::filesystem::canonical(cert.parent_path() / "..data", error);
  if (error) return Error(error.message());
  if (!cert.has_filename()) return Error("invalid certificate path");
  if (!key.has_filename()) return Error("invalid key path");
  return IdentityPaths{data / cert.filename(), data / key.filename()};
}

Result<Config> Identity::config() const {
  BREVANE_ASSIGN_OR_RETURN(IdentityPaths paths, resolve_identity_paths(cert_path_, key_path_));
  BREVANE_ASSIGN_OR_RETURN(std::string cert_text,
                           read_file(paths.cert, "cannot open TLS certificate", "invalid TLS certificate PEM"));
  auto chain = read_certificates(cert_text);
  if (!chain.ok()) {
    return Error("invalid TLS certificate PEM").caused_by(paths.cert.string() + ": " + chain.error().message());
  }
  BREVANE_ASSIGN_OR_RETURN(std::string key_text, read_file(paths.key, "cannot open TLS key", nullptr));
  const Secret key_pem(std::move(key_text));
  BREVANE_ASSIGN_OR_RETURN(std::optional<Secret> key_der, first_private_key(key_pem.bytes()));
  if (!key_der) {
    return Error("TLS PEM contains no private key")
        .caused_by(paths.key.string() + " holds no unencrypted RSA, PKCS#8 or EC private key");
  }
  return server_context(*chain, *key_der);
}

Result<std::optional<Identity>> load(const std::optional<std::string>& cert_path,
                                     const std::optional<std::string>& key_path, bool websocket) {
  if (!cert_path && !key_path) return std::optional<Identity>();
  if (!cert_path || !key_path || !websocket) {
    return Error("TLS requires --ws-bind, --tls-cert and --tls-key together");
  }
  Identity identity(*cert_path, *key_path);
  auto check = identity.config();
  if (!check.ok()) return std::move(check).error();
  return std::optional<Identity>(std::move(identity));
}

bool is_ip_address(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

Session::Session(TimedSocket& socket) : method_(nullptr, BIO_meth_free), ssl_(nullptr, SSL_free) {
  link_.socket = &socket;
}

Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::create(SSL_CTX* config, TimedSocket& socket) {
  ERR_clear_error();
  std::unique_ptr<Session> session(new Session(socket));
  session->method_.reset(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "brevane deadline socket"));
  if (!session->method_ || BIO_meth_set_read_ex(session->method_.get(), link_read) != 1 ||
      BIO_meth_set_write_ex(session->method_.get(), link_write) != 1 ||
      BIO_meth_set_ctrl(session->method_.get(), link_control) != 1) {
    return library_error("cannot create the TLS transport");
  }
  session->ssl_.reset(SSL_new(config));
  if (!session->ssl_) return library_error("cannot create a TLS session");
  BIO* bio = BIO_new(session->method_.get());
  if (bio == nullptr) return library_error("cannot create the TLS transport");
  BIO_set_data(bio, &session->link_);
  BIO_set_init(bio, 1);
  SSL_set_bio(session->ssl_.get(), bio, bio);  // the session owns the one BIO now
  return session;
}

Result<std::unique_ptr<Session>> Session::accept(SSL_CTX* config, TimedSocket& socket) {
  BREVANE_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, create(config, socket));
  ERR_clear_error();
  const int rc = SSL_accept(session->ssl_.get());
  if (rc == 1) return session;
  if (session->link_.stopped && SSL_get_error(session->ssl_.get(), rc) == SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return std::unique_ptr<Session>();
  }
  return session->failure(rc);
}

Result<std::unique_ptr<Session>> Session::connect(SSL_CTX* config, TimedSocket& socket,
                                                  const std::string& server_name, std::string_view peer) {
  BREVANE_ASSIGN_OR_RETURN(std::unique_ptr<Session> session, create(config, socket));
  SSL* ssl = session->ssl_.get();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (is_ip_address(server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) != 1) {
      return library_error("invalid IP address");
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, server_name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
      return library_error("invalid dns name");
    }
  }
  ERR_clear_error();
  const int rc = SSL_connect(ssl);
  if (rc != 1) {
    Error error = session->failure(rc);
    if (opens_tls_record(session->link_.heard)) return error;
    return std::move(error).context(std::string(peer) + " did not answer TLS");
  }
  return session;
}

Error Session::failure(int rc) {
  const int kind = SSL_get_error(ssl_.get(), rc);
  if (link_.error) {
    ERR_clear_error();
    return *std::exchange(link_.error, std::nullopt);
  }
  if (kind == SSL_ERROR_SSL) {
    Error error = library_error("TLS protocol error");
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) return std::move(error).caused_by(X509_verify_cert_error_string(verify));
    return error;
  }
  if (kind == SSL_ERROR_ZERO_RETURN || link_.eof) return Error("TLS peer closed the connection");
  return library_error("TLS transport failed");
}

Result<std::size_t> Session::read_some(char* data, std::size_t size) {
  ERR_clear_error();
  std::size_t done = 0;
  const int rc = SSL_read_ex(ssl_.get(), data, size, &done);
  if (rc == 1) return done;
  const int kind = SSL_get_error(ssl_.get(), rc);
  if (kind == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
  if (kind == SSL_ERROR_WANT_READ && std::exchange(link_.stopped, false)) return std::size_t{0};
  return failure(rc);
}

Result<std::size_t> Session::write_some(const char* data, std::size_t size) {
  ERR_clear_error();
  std::size_t done = 0;
  const int rc = SSL_write_ex(ssl_.get(), data, size, &done);
  if (rc == 1) return done;
  return failure(rc);
}

void Session::close_notify() {
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace tls

Result<std::optional<Transport>> Transport::accept(Socket socket, const tls::Identity* identity,
                                                   std::chrono::milliseconds timeout, const StopControl* stop) {
  Transport transport;
  transport.socket_ = std::make_unique<TimedSocket>(std::move(socket), std::chrono::steady_clock::now() + timeout);
  transport.socket_->stop = stop;
  if (identity == nullptr) return std::optional<Transport>(std::move(transport));
  BREVANE_ASSIGN_OR_RETURN(tls::Config config, identity->config());
  // The first byte is looked at, not taken, under the handshake's deadline and the stop: a TLS
  // client's is read again by OpenSSL, whose answer to plain text would be a reset.
  char first = 0;
  BREVANE_ASSIGN_OR_RETURN(const std::optional<std::size_t> peeked, transport.socket_->peek_unless_stopped(&first, 1));
  if (!peeked) return std::optional<Transport>();
  if (*peeked == 1 && !can_open_tls_record(static_cast<unsigned char>(first))) {
    transport.plain_text_at_tls_ = true;
    return std::optional<Transport>(std::move(transport));
  }
  BREVANE_ASSIGN_OR_RETURN(transport.session_, tls::Session::accept(config.get(), *transport.socket_));
  if (!transport.session_) return std::optional<Transport>();
  return std::optional<Transport>(std::move(transport));
}

Result<std::size_t> Transport::read_some(char* data, std::size_t size) {
  if (session_) return session_->read_some(data, size);
  return socket_->read_some(data, size);
}

Result<std::size_t> Transport::write_some(const char* data, std::size_t size) {
  if (session_) return session_->write_some(data, size);
  return socket_->write_some(data, size);
}

void Transport::close() {
  if (session_) session_->close_notify();
}

}  // namespace brevane_server
