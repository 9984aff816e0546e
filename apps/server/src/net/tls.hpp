// TLS for the WebSocket listener and the readiness probe, on OpenSSL: sockets with absolute
// read and write deadlines, the listener's identity (its PEM files, read again for every
// connection), one TLS session over a deadline socket, and one connection's transport.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "net/tcp.hpp"

struct bio_method_st;  // OpenSSL's BIO_METHOD, declared in <openssl/bio.h>

namespace brevane_server {

// A connected socket whose reads and writes fail once their deadline has passed. The deadlines
// are absolute: a peer that trickles bytes cannot extend them.
class TimedSocket {
 public:
  TimedSocket(Socket socket, MonotonicTime deadline)
      : read_deadline(deadline), write_deadline(deadline), socket_(std::move(socket)) {}

  MonotonicTime read_deadline;
  MonotonicTime write_deadline;
  // When set, a read that waits ends once the stop is asked for.
  const StopControl* stop = nullptr;

  // One read of at most `size` bytes; 0 at the end of the stream, or when the stop ended the
  // wait for them: the connection then reads nothing more, yet still writes.
  Result<std::size_t> read_some(char* data, std::size_t size);
  // The same, but none when the stop ended the wait: for a TLS session, to which the end of the
  // stream means that the peer is gone, and which would then refuse to write.
  Result<std::optional<std::size_t>> read_unless_stopped(char* data, std::size_t size);
  // The same as read_unless_stopped, but the bytes stay in the stream for the next read.
  Result<std::optional<std::size_t>> peek_unless_stopped(char* data, std::size_t size);
  // One write of at most `size` bytes; at least one on success.
  Result<std::size_t> write_some(const char* data, std::size_t size);
  int fd() const { return socket_.fd(); }

 private:
  Result<std::optional<std::size_t>> receive_unless_stopped(char* data, std::size_t size, int flags);

  Socket socket_;
};

namespace tls {

// The most a PEM file (the listener's certificate chain or key, the probe's CA file) may hold:
// far past any real one, a system's whole CA bundle included. A longer file is refused by the
// byte after it, unread.
inline constexpr std::size_t PEM_FILE_LIMIT_BYTES = std::size_t{1} << 20;

struct ContextFree {
  void operator()(SSL_CTX* context) const;
};
// The settings of TLS sessions: one per connection on the listener.
using Config = std::unique_ptr<SSL_CTX, ContextFree>;

struct CertificateFree {
  void operator()(X509* certificate) const;
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

// What the listener offers under TLS 1.2: forward-secret key exchange (ECDHE) with an AEAD
// cipher only, for ECDSA and RSA certificates alike. TLS 1.3 keeps OpenSSL's own suites,
// which are all of that kind.
inline constexpr const char* TLS12_CIPHER_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Every CERTIFICATE block of a PEM text, in order; blocks of other types are skipped.
Result<std::vector<Certificate>> read_certificates(std::string_view pem);

// A client configuration for TLS 1.2 and 1.3 that trusts `anchors` and nothing else (no system
// trust store), with no client certificate and no application protocol list.
Result<Config> client_config(const std::vector<Certificate>& anchors);

// The two files an identity reads.
struct IdentityPaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// The paths as given, unless both are links in one directory whose targets lie under its
// "..data" link (the layout of a mounted secret that is renewed by switching that one link):
// then both files are read from the one directory "..data" points to now, never a new
// certificate with an old key.
Result<IdentityPaths> resolve_identity_paths(const std::filesystem::path& cert,
                                             const std::filesystem::path& key);

// The listener's certificate chain and private key, kept as paths: the files are read again
// for every connection, so a renewed certificate is served without a restart.
class Identity {
 public:
  Identity(std::string cert_path, std::string key_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

  // A fresh server configuration from the files as they are now: TLS 1.2 and 1.3, the chain
  // and its key, the one application protocol "http/1.1".
  Result<Config> config() const;

 private:
  std::string cert_path_;
  std::string key_path_;
};

// The start-up check of the TLS options: no identity when neither file is named, else an
// identity whose files make a configuration now.
Result<std::optional<Identity>> load(const std::optional<std::string>& cert_path,
                                     const std::optional<std::string>& key_path, bool websocket);

// One TLS session whose records travel through a TimedSocket, so that the socket's deadlines
// hold under TLS too. Errors are the socket's own, or OpenSSL's reason.
class Session {
 public:
  // The server side, its handshake finished; null when the stop ended the wait for the
  // client's part of it.
  static Result<std::unique_ptr<Session>> accept(SSL_CTX* config, TimedSocket& socket);
  // The client side, its handshake finished and the peer's certificate verified for
  // `server_name`: an IP address in text form, or a DNS name that is also sent to the server.
  // A peer whose first bytes back are no TLS record (a plain listener's answer) is said not to
  // answer TLS, by the name `peer`.
  static Result<std::unique_ptr<Session>> connect(SSL_CTX* config, TimedSocket& socket,
                                                  const std::string& server_name, std::string_view peer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // 0 once the peer has ended the session, or when the stop ended the wait for its bytes: the
  // session stays whole for the last writes and the close_notify.
  Result<std::size_t> read_some(char* data, std::size_t size);
  Result<std::size_t> write_some(const char* data, std::size_t size);
  // Tells the peer that nothing more comes, without waiting for its answer.
  void close_notify();

  // Where the record layer's reads and writes go, and why the last one failed.
  struct Link {
    TimedSocket* socket = nullptr;
    std::optional<Error> error;
    bool eof = false;
    bool stopped = false;  // the stop ended the last read, which OpenSSL takes as one to retry
    std::string heard;     // the peer's first bytes, as many as tell a TLS record from others
  };

 private:
  explicit Session(TimedSocket& socket);
  static Result<std::unique_ptr<Session>> create(SSL_CTX* config, TimedSocket& socket);
  Error failure(int rc);

  Link link_;
  std::unique_ptr<bio_method_st, void (*)(bio_method_st*)> method_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
};

// Whether `text` is an IPv4 or IPv6 address.
bool is_ip_address(const std::string& text);

}  // namespace tls

// One connection's byte stream: plain, or TLS over the same deadline socket, whose deadlines
// the WebSocket front end moves.
class Transport {
 public:
  // Without an identity a plain stream; with one, a TLS session whose handshake finished
  // within `timeout`, on a configuration built from the identity's files as they are now, or,
  // for a client whose first byte cannot open a TLS record, a plain stream that says so. Its
  // reads end at the stop, when `stop` is given; none when the stop came during the handshake:
  // nothing was said to the client yet, so nothing is owed to it.
  static Result<std::optional<Transport>> accept(Socket socket, const tls::Identity* identity,
                                                 std::chrono::milliseconds timeout,
                                                 const StopControl* stop = nullptr);

  // A plain-text client at a TLS listener (plain HTTP, a line-protocol request), none of its
  // bytes read: it can only be told where it is, in plain text.
  bool plain_text_at_tls() const { return plain_text_at_tls_; }
  TimedSocket& socket() { return *socket_; }
  Result<std::size_t> read_some(char* data, std::size_t size);
  Result<std::size_t> write_some(const char* data, std::size_t size);
  // Ends a TLS session cleanly; nothing to do on a plain stream.
  void close();

 private:
  std::unique_ptr<TimedSocket> socket_;  // outlives the session, which writes through it
  std::unique_ptr<tls::Session> session_;
  bool plain_text_at_tls_ = false;
};

}  // namespace brevane_server
