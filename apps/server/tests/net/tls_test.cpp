// TLS identity and transport in process, on certificates and keys made by the openssl command
// line: the PEM rules and their messages, the "..data" link directory, files read again for
// every configuration, and TLS sessions over deadline sockets.
#include "net/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e_support.hpp"
#include "loopback_pair.hpp"

namespace brevane_server {
namespace {

namespace fs = std::filesystem;
using brevane_testing::loopback_pair;
using brevane_testing::read_file;
using brevane_testing::TempDir;

// Truncates before writing, so a case that writes shorter contents over a longer earlier file
// leaves no tail of it; binary mode keeps the byte count exact for the padded-size cases.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keys and certificates made once for the whole suite.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests and makes every key and certificate with the openssl
  // command line in one shared directory. A failed command's ASSERT returns from set-up at once,
  // so files of later commands are never made.
  static void SetUpTestSuite() {
    // Held on the heap so that the directory outlives each single test and goes only in
    // TearDownTestSuite.
    dir_ = new TempDir();
    const std::string d = dir_->path().string();
    // Appended to each command: its output is thrown away and only the exit status is checked.
    const std::string quiet = " >/dev/null 2>&1";
    const std::vector<std::string> commands = {
        // A CA and a leaf for localhost and 127.0.0.1 that it signed.
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=Brevane-Test-CA",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/leaf.key -out " + d +
            "/leaf.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/leaf.pem -days 2 -extfile " + d + "/leaf.ext",
        // Self-signed pairs with their keys in the three accepted forms, and a stranger.
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ec.key -out " + d +
            "/ec.pem -days 2 -subj /CN=localhost",
        "openssl ec -in " + d + "/ec.key -out " + d + "/ec_sec1.key",
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/rsa.key -out " + d +
            "/rsa.pem -days 2 -subj /CN=localhost",
        "openssl rsa -in " + d + "/rsa.key -traditional -out " + d + "/rsa_pkcs1.key",
        "openssl pkcs8 -topk8 -in " + d + "/ec.key -passout pass:secret -out " + d + "/encrypted.key",
        "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/other.key",
    };
    write_text(dir_->path() / "leaf.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    for (const std::string& command : commands) {
      // Any nonzero status from the shell stops set-up, naming the command that failed.
      ASSERT_EQ(std::system((command + quiet).c_str()), 0) << command;
    }
  }
  static void TearDownTestSuite() {
    // Deleting the directory object ends the suite's files; the pointer is nulled so no later use
    // finds a freed object.
    delete dir_;
    dir_ = nullptr;
  }

  // Helpers over the shared directory: a path in it, and a file's whole contents, from which the
  // cases build their file texts.
  static fs::path file(const std::string& name) { return dir_->path() / name; }
  static std::string text(const std::string& name) { return read_file(file(name)); }

  static TempDir* dir_;
};

// Null until SetUpTestSuite runs.
TempDir* TlsTest::dir_ = nullptr;

// `text` with blank lines after it, to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // Pads with '\n' to exactly `size` bytes, so only the length changes and the PEM blocks stay as
  // they were; for example `PEM_FILE_LIMIT_BYTES + 1` gives a file one byte over the limit.
  text.resize(size, '\n');
  return text;
}

// Empty on success, else the whole joined chain, so a failing case shows every cause while the
// check compares only the outermost message.
std::string outcome(const Result<tls::Config>& config) {
  if (config.ok()) return "";
  return config.error().joined();
}

TEST_F(TlsTest, IdentityPemRulesAndMessages) {
  TempDir scratch;
  // Never written, so opening it fails with the system's no-such-file error.
  const std::string missing = (scratch.path() / "missing.pem").string();
  const std::string mismatch = "TLS certificate and key are invalid or do not match";
  // When `cert_path` or `key_path` is set, that file is read as it stands and the matching
  // contents field is ignored.
  struct Case {
    const char* name;
    std::string cert;  // file contents, or a path when `cert_path` is set
    std::string key;
    std::string expected;  // "" for a configuration, else the outermost message
    std::string cert_path = {};
    std::string key_path = {};
  };
  const Case cases[] = {
      {"a PKCS#8 key", text("ec.pem"), text("ec.key"), ""},
      {"a SEC1 elliptic-curve key", text("ec.pem"), text("ec_sec1.key"), ""},
      {"a PKCS#1 RSA key", text("rsa.pem"), text("rsa_pkcs1.key"), ""},
      {"a chain, end-entity first, other blocks skipped", text("ca.key") + text("leaf.pem") + text("ca.pem"),
       text("leaf.key"), ""},
      {"a certificate block before the key", text("ec.pem"), text("ec.pem") + text("ec.key"), ""},
      {"an encrypted key is skipped for the next one", text("ec.pem"), text("encrypted.key") + text("ec.key"), ""},
      {"a file without a certificate block", text("ec.key"), text("ec.key"), mismatch},
      {"a malformed certificate block", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       text("ec.key"), "invalid TLS certificate PEM"},
      {"an encrypted key only", text("ec.pem"), text("encrypted.key"), "TLS PEM contains no private key"},
      {"a key file with certificates only", text("ec.pem"), text("ec.pem"), "TLS PEM contains no private key"},
      {"another certificate's key", text("ec.pem"), text("other.key"), mismatch},
      {"an RSA certificate with an EC key", text("rsa.pem"), text("ec.key"), mismatch},
      {"a missing certificate file", "", text("ec.key"), "cannot open TLS certificate", missing},
      {"a missing key file", text("ec.pem"), "", "cannot open TLS key", "", missing},
      // A file is read up to its limit and no further.
      {"a certificate file of the longest length read", padded(text("ec.pem"), tls::PEM_FILE_LIMIT_BYTES),
       text("ec.key"), ""},
      {"a certificate file a byte longer", padded(text("ec.pem"), tls::PEM_FILE_LIMIT_BYTES + 1), text("ec.key"),
       "invalid TLS certificate PEM"},
      {"a key file a byte longer", text("ec.pem"), padded(text("ec.key"), tls::PEM_FILE_LIMIT_BYTES + 1),
       (scratch.path() / "tls.key").string() + ": file exceeds 1 MiB limit"},
      // A device, even one without end, is not a file to read.
      {"a certificate that is a device", "", text("ec.key"), "cannot open TLS certificate", "/dev/zero"},
      {"a key that is a device", text("ec.pem"), "", "cannot open TLS key", "", "/dev/zero"},
  };
  // Each case rewrites the same tls.crt and tls.key in `scratch` unless it names a path of its
  // own.
  for (const Case& c : cases) {
    const fs::path cert = c.cert_path.empty() ? scratch.path() / "tls.crt" : fs::path(c.cert_path);
    const fs::path key = c.key_path.empty() ? scratch.path() / "tls.key" : fs::path(c.key_path);
    if (c.cert_path.empty()) write_text(cert, c.cert);
    if (c.key_path.empty()) write_text(key, c.key);
    // A new Identity for each case; the files are read at the `config()` call.
    auto config = tls::Identity(cert.string(), key.string()).config();
    EXPECT_EQ(config.ok() ? "" : config.error().message(), c.expected) << c.name << ": " << outcome(config);
  }
  // The cause names the file: the system's error of an unopenable one, or the key file that
  // holds no key.
  auto unopened = tls::Identity(missing, file("ec.key").string()).config();
  ASSERT_FALSE(unopened.ok());
  // Beneath the outermost message lies the path with the system's error text.
  EXPECT_EQ(unopened.error().causes(), std::vector<std::string>{missing + ": No such file or directory"});
  auto device = tls::Identity("/dev/zero", file("ec.key").string()).config();
  ASSERT_FALSE(device.ok());
  // /dev/zero opens, but is refused as not a regular file, so no read of an endless stream begins.
  EXPECT_EQ(device.error().causes(), std::vector<std::string>{"/dev/zero: not a regular file"});
  auto keyless = tls::Identity(file("ec.pem").string(), file("encrypted.key").string()).config();
  ASSERT_FALSE(keyless.ok());
  // A key file holding only an encrypted key yields a cause naming that file and the unencrypted
  // forms accepted.
  EXPECT_EQ(keyless.error().causes(),
            std::vector<std::string>{file("encrypted.key").string() +
                                     " holds no unencrypted RSA, PKCS#8 or EC private key"});
}

TEST_F(TlsTest, LoadChecksTheOptionsTogether) {
  const std::string cert = file("ec.pem").string();
  const std::string key = file("ec.key").string();
  // The one message for every incomplete set of the three options.
  const std::string together = "TLS requires --ws-bind, --tls-cert and --tls-key together";
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    bool websocket;
    // "none" when `load` succeeds with an empty result, "identity" when it holds one, else the
    // outermost error message.
    std::string expected;  // "none", "identity" or the error
  };
  const Case cases[] = {
      {"neither file: plain text", std::nullopt, std::nullopt, true, "none"},
      {"both files and a listener", cert, key, true, "identity"},
      {"a certificate alone", cert, std::nullopt, true, together},
      {"a key alone", std::nullopt, key, true, together},
      {"both files without a listener", cert, key, false, together},
      {"files that do not make a configuration", key, key, true,
       "TLS certificate and key are invalid or do not match"},
  };
  for (const Case& c : cases) {
    // The last case passes the key file as both files: the options agree, yet `load` fails, so it
    // builds the configuration and does not only check which options are present.
    auto loaded = tls::load(c.cert, c.key, c.websocket);
    const std::string got = !loaded.ok() ? loaded.error().message() : *loaded ? "identity" : "none";
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The certificate a configuration would serve, in DER.
std::string served_certificate(const tls::Config& config) {
  // The context's own certificate, not owned here. `i2d_X509` with a null output pointer allocates
  // the DER buffer that `OPENSSL_free` releases; a nonpositive length gives an empty string, which
  // matches no real certificate.
  X509* certificate = SSL_CTX_get0_certificate(config.get());
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

std::string certificate_der(const std::string& pem) {
  // Parses with the same reader the server uses and encodes the first certificate, so comparisons
  // are of certificate bytes, not of PEM text layout.
  auto chain = tls::read_certificates(pem);
  EXPECT_TRUE(chain.ok() && !chain->empty());
  unsigned char* der = nullptr;
  const int length = i2d_X509(chain->front().get(), &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

TEST_F(TlsTest, EveryConfigurationReadsTheFilesAsTheyAreNow) {
  TempDir scratch;
  const fs::path cert = scratch.path() / "tls.crt";
  const fs::path key = scratch.path() / "tls.key";
  write_text(cert, text("ec.pem"));
  write_text(key, text("ec.key"));
  // One Identity across both calls: the second `config()` serving the RSA certificate shows that
  // the files are read again at each call, not once at construction.
  const tls::Identity identity(cert.string(), key.string());
  auto first = identity.config();
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ(served_certificate(*first), certificate_der(text("ec.pem")));

  write_text(cert, text("rsa.pem"));
  write_text(key, text("rsa.key"));
  auto renewed = identity.config();
  ASSERT_TRUE(renewed.ok()) << renewed.error().joined();
  EXPECT_EQ(served_certificate(*renewed), certificate_der(text("rsa.pem")));
}

TEST_F(TlsTest, BothFilesComeFromTheOneDataDirectory) {
  // The layout of a mounted secret: tls.crt -> ..data/tls.crt, ..data -> a dated directory,
  // renewed by switching the one ..data link.
  TempDir mount;
  const fs::path& m = mount.path();
  // Two named directories, EC pair in the first and RSA pair in the second, standing for two
  // renewals of the mount.
  for (const auto& [dated, pair] : {std::pair{"..2026_01", "ec"}, std::pair{"..2026_02", "rsa"}}) {
    fs::create_directory(m / dated);
    write_text(m / dated / "tls.crt", text(std::string(pair) + ".pem"));
    write_text(m / dated / "tls.key", text(std::string(pair) + ".key"));
  }
  // Relative links: ..data points at the first directory, and each file link goes through ..data,
  // so both files follow the one ..data link.
  fs::create_directory_symlink("..2026_01", m / "..data");
  fs::create_symlink("..data/tls.crt", m / "tls.crt");
  fs::create_symlink("..data/tls.key", m / "tls.key");
  const tls::Identity identity((m / "tls.crt").string(), (m / "tls.key").string());

  auto paths = tls::resolve_identity_paths(m / "tls.crt", m / "tls.key");
  ASSERT_TRUE(paths.ok()) << paths.error().joined();
  // Both paths resolve through ..data to the same canonical directory, so certificate and key come
  // from one renewal at a time.
  EXPECT_EQ(paths->cert, fs::canonical(m / "..2026_01") / "tls.crt");
  EXPECT_EQ(paths->key, fs::canonical(m / "..2026_01") / "tls.key");
  auto first = identity.config();
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ(served_certificate(*first), certificate_der(text("ec.pem")));

  fs::create_directory_symlink("..2026_02", m / "..data_next");
  // Renaming a new link over ..data replaces it in one step, so no reader sees the mount without a
  // ..data link.
  fs::rename(m / "..data_next", m / "..data");
  // The same Identity now serves the RSA certificate: the ..data link is followed again at each
  // `config()`.
  auto renewed = identity.config();
  ASSERT_TRUE(renewed.ok()) << renewed.error().joined();
  EXPECT_EQ(served_certificate(*renewed), certificate_der(text("rsa.pem")));

  // Links whose targets lie elsewhere, and files in different folders, are read as given.
  fs::create_symlink(m / "..2026_01" / "tls.crt", m / "direct.crt");
  fs::create_symlink(m / "..2026_01" / "tls.key", m / "direct.key");
  // Links that point straight into a named directory, without going through ..data, come back
  // unchanged.
  auto direct = tls::resolve_identity_paths(m / "direct.crt", m / "direct.key");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->cert, m / "direct.crt");
  // A pair whose files lie in different folders is also read as given, even when the certificate
  // path goes through ..data.
  auto split = tls::resolve_identity_paths(m / "tls.crt", m / "..2026_01" / "tls.key");
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->cert, m / "tls.crt");
}

TEST_F(TlsTest, SessionsVerifyTheServerAgainstTheGivenAnchorsOnly) {
  const tls::Identity identity(file("leaf.pem").string(), file("leaf.key").string());
  struct Case {
    const char* name;
    std::string anchors;
    std::string server_name;
    std::string expected;  // "" or the client's error, joined
  };
  const Case cases[] = {
      {"the signing CA and the DNS name", text("ca.pem"), "localhost", ""},
      {"the signing CA and the IP address", text("ca.pem"), "127.0.0.1", ""},
      {"another name", text("ca.pem"), "other.example", "certificate verify failed: hostname mismatch"},
      {"another address", text("ca.pem"), "127.0.0.2", "certificate verify failed: IP address mismatch"},
      {"another CA", text("ec.pem"), "localhost", "certificate verify failed: unable to get local issuer certificate"},
      {"no anchors at all", "", "localhost", "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh loopback pair and a server thread of its own.
    auto [served, client] = loopback_pair();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string received;
    // The server thread accepts TLS with the leaf identity and records up to 16 bytes it reads; a
    // failed accept, or one that yields no transport, ends the thread with `received` still empty.
    std::thread server([&, served = std::move(served)]() mutable {
      auto transport = Transport::accept(std::move(served), &identity, std::chrono::seconds(20));
      if (!transport.ok() || !*transport) return;
      char buffer[16] = {};
      auto n = (*transport)->read_some(buffer, sizeof buffer);
      if (n.ok()) received.assign(buffer, *n);
      (*transport)->close();
    });
    // An empty anchor text must still parse, as an empty set of anchors, for the "no anchors at
    // all" case.
    auto anchors = tls::read_certificates(c.anchors);
    ASSERT_TRUE(anchors.ok()) << c.name;
    auto config = tls::client_config(*anchors);
    ASSERT_TRUE(config.ok()) << c.name;
    TimedSocket socket(std::move(client), deadline);
    // The server name is checked against the leaf's DNS or IP names, which picks the hostname or
    // IP-address mismatch message.
    auto session = tls::Session::connect(config->get(), socket, c.server_name, "the test's server");
    EXPECT_EQ(session.ok() ? "" : session.error().joined(), c.expected) << c.name;
    if (session.ok()) {
      auto written = (*session)->write_some("ping", 4);
      EXPECT_TRUE(written.ok() && *written == 4) << c.name;
    }
    // A refused client leaves the server's handshake to fail on its own.
    session = Error("closed");
    ::shutdown(socket.fd(), SHUT_RDWR);
    // The client session was dropped and its socket shut down both ways just above, so the
    // server's handshake or read ends and this join returns.
    server.join();
    // Only a verified session delivers "ping"; a refused handshake leaves `received` empty.
    EXPECT_EQ(received, c.expected.empty() ? "ping" : "") << c.name;
  }
}

// TLS 1.2 offers forward-secret AEAD suites only, whatever the key; TLS 1.3 its own suites.
// Each client offers one suite, at the lowest security level, so that only the server decides.
TEST_F(TlsTest, OnlyForwardSecretAeadSuitesAreServed) {
  const tls::Identity ec(file("ec.pem").string(), file("ec.key").string());
  const tls::Identity rsa(file("rsa.pem").string(), file("rsa.key").string());
  struct Case {
    const tls::Identity* identity;
    int version;
    const char* suite;
    bool served;
  };
  const Case cases[] = {
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false},
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {&rsa, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {&rsa, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {&rsa, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {&rsa, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
      {&rsa, TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {&rsa, TLS1_2_VERSION, "AES256-GCM-SHA384", false},
      {&rsa, TLS1_2_VERSION, "AES128-SHA256", false},
      {&rsa, TLS1_2_VERSION, "AES128-SHA", false},
      {&rsa, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {&ec, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {&ec, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
      {&ec, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
  };
  for (const Case& c : cases) {
    auto [served, client] = loopback_pair();
    std::thread server([&, served = std::move(served)]() mutable {
      // The server side uses the identity the case names, so ECDSA suites are tried against the EC
      // pair and RSA suites against the RSA pair.
      auto transport = Transport::accept(std::move(served), c.identity, std::chrono::seconds(20));
      if (transport.ok() && *transport) (*transport)->close();
    });
    // A raw OpenSSL client in place of `tls::client_config`, so that it can pin one version and
    // one suite; it sets no verification, so trust in the certificate plays no part.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), c.version);
    SSL_CTX_set_max_proto_version(context.get(), c.version);
    // Level 0 lets the client offer suites its defaults would refuse, leaving the server as the
    // only side that can decline.
    SSL_CTX_set_security_level(context.get(), 0);
    // TLS 1.3 suites are set through `SSL_CTX_set_ciphersuites` and TLS 1.2 ones through the
    // cipher list; each returns 1 only when it accepted the name.
    const bool offered = c.version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(context.get(), c.suite) == 1
                                                     : SSL_CTX_set_cipher_list(context.get(), c.suite) == 1;
    ASSERT_TRUE(offered) << c.suite;
    std::unique_ptr<SSL, void (*)(SSL*)> session(SSL_new(context.get()), SSL_free);
    // The blocking loopback socket is handed straight to OpenSSL, so `SSL_connect` runs the whole
    // handshake in one call.
    SSL_set_fd(session.get(), client.fd());
    const bool handshake = SSL_connect(session.get()) == 1;
    EXPECT_EQ(handshake, c.served) << c.suite;
    if (handshake) {
      // The suite negotiated must be the single one offered.
      EXPECT_STREQ(SSL_get_cipher_name(session.get()), c.suite);
    }
    ::shutdown(client.fd(), SHUT_RDWR);
    // The client's shutdown above ends the server's accept or close, so the join returns whether
    // or not the handshake was served.
    server.join();
  }
}

TEST_F(TlsTest, DeadlinesEndTheHandshakeAndLaterReads) {
  const tls::Identity identity(file("ec.pem").string(), file("ec.key").string());
  auto [served, client] = loopback_pair();
  // A client that sends nothing: the handshake ends at its deadline, with the system's time-out
  // while waiting or, on a machine slow enough that the deadline passed before the first read,
  // without touching the socket.
  auto silent = Transport::accept(std::move(served), &identity, std::chrono::milliseconds(50));
  ASSERT_FALSE(silent.ok());
  const std::string& message = silent.error().message();
  // Either message passes: the system's time-out while waiting, or the deadline found already
  // passed before the first read.
  EXPECT_TRUE(message == "Connection timed out" || message == "transport deadline") << message;

  // A read or write that starts after its deadline fails without touching the socket.
  TimedSocket late(std::move(client), std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  char byte = 0;
  auto read = late.read_some(&byte, 1);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "transport deadline");
  // Writes are held to the same deadline as reads, with the same message.
  auto written = late.write_some(&byte, 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "transport deadline");
}

}  // namespace
}  // namespace brevane_server
