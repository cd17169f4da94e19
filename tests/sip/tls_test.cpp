// The TLS listener's certificate, the checks of servers' certificates
// (trust store, pins) and the Phone's TLS listener on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "logx/log.h"
#include "sip/phone.h"
#include "sip/tls.h"
#include "support/event_recorder.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace sip {

struct PhoneTestPeer {
  static int TLSPort(Phone& p) {
    return p.tls_->Port();
  }
};

namespace {

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sip-tls-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parsePem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return X509Ptr(x);
}

std::string derOf(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string derOfPem(const std::string& pem) { return derOf(parsePem(pem).get()); }

std::string nameEntry(X509* x, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof buf);
  return buf;
}

// The DNS names and addresses of the subjectAltName, in order.
std::vector<std::string> altNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(g->d.iPAddress);
      ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Points OpenSSL's default trust file at `file` for the test's life.
struct TrustFile {
  explicit TrustFile(const fs::path& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustFile() {
    if (saved)
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  std::optional<std::string> saved;
};

TEST(SelfSignedCert, CarriesTheNamesUsesAndDatesOfThePhone) {
  std::time_t before = std::time(nullptr);
  // The certificate names the machine's addresses as they are when it is
  // made; other tests add and remove interfaces, so take a certificate made
  // while they stood still.
  auto addrs = [] {
    std::vector<std::string> v;
    for (auto& ip : localCertIPs()) v.push_back("IP:" + ip);
    return v;
  };
  auto ips = addrs();
  auto pair = detail::generateSelfSigned("");
  for (int i = 0; i < 20 && addrs() != ips; ++i) {
    ips = addrs();
    pair = detail::generateSelfSigned("");
  }
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_NE(pair->keyPem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);  // PKCS #1
  auto x = parsePem(pair->certPem);
  ASSERT_TRUE(x);
  EXPECT_EQ(nameEntry(x.get(), NID_commonName), "zuro-dad-eroza");
  EXPECT_EQ(nameEntry(x.get(), NID_organizationName), "zuro-dad-eroza");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_verify(x.get(), key), 1);  // signed by its own key

  auto names = altNames(x.get());
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "DNS:localhost");
  EXPECT_EQ(names[1], "DNS:zuro-dad-eroza");
  EXPECT_EQ(names[2], "IP:127.0.0.1");
  EXPECT_EQ(names[3], "IP:::1");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), ips);

  EXPECT_EQ(X509_get_extension_flags(x.get()) & EXFLAG_CA, 0u);
  EXPECT_TRUE(X509_get_extension_flags(x.get()) & EXFLAG_BCONS);  // basic constraints present
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  // Valid from an hour before creation for 3650 days.
  int days = 0, secs = 0;
  ASN1_TIME* from = ASN1_TIME_set(nullptr, before);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, from, X509_get0_notBefore(x.get())), 1);
  EXPECT_EQ(days, 0);
  EXPECT_NEAR(secs, -3600, 5);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, from, X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_NEAR(secs, 0, 5);
  ASN1_TIME_free(from);

  // A named host is the common name and the second DNS name; serials differ.
  auto named = detail::generateSelfSigned("agent-pc");
  ASSERT_TRUE(named);
  auto y = parsePem(named->certPem);
  EXPECT_EQ(nameEntry(y.get(), NID_commonName), "agent-pc");
  EXPECT_EQ(altNames(y.get())[1], "DNS:agent-pc");
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), X509_get0_serialNumber(y.get())), 0);

  // A host name that cannot be a DNS name stays the common name only.
  for (std::string host : {"10.1.2.3", "bad,host"}) {
    auto odd = detail::generateSelfSigned(host);
    ASSERT_TRUE(odd) << host << ": " << odd.error().Message();
    auto z = parsePem(odd->certPem);
    EXPECT_EQ(nameEntry(z.get(), NID_commonName), host);
    EXPECT_EQ(altNames(z.get())[1], "IP:127.0.0.1") << host;
  }
}

TEST(LoadOrCreateCert, CreatesOnceKeepsAPairAndReplacesAMismatch) {
  TempDir tmp;
  const fs::path dir = tmp.path / "inst" / "tls";
  auto first = loadOrCreateCert(dir);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "local-cert.pem"), 0644u);
  EXPECT_EQ(modeOf(dir / "local-key.pem"), 0600u);
  EXPECT_EQ(readAll(dir / "local-cert.pem"), first->certPem);
  EXPECT_EQ(readAll(dir / "local-key.pem"), first->keyPem);
  EXPECT_FALSE(fs::exists(dir / "local-cert.pem.tmp"));

  auto again = loadOrCreateCert(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certPem, first->certPem);
  EXPECT_EQ(again->keyPem, first->keyPem);

  // Damaged or mismatched files: a new pair replaces both.
  auto other = detail::generateSelfSigned("other");
  ASSERT_TRUE(other);
  const std::vector<std::pair<std::string, std::string>> broken = {
      {first->certPem, other->keyPem},       // key of another certificate
      {"not a certificate", first->keyPem},  // malformed certificate
      {first->certPem, ""},                  // empty key
  };
  std::string last = first->certPem;
  for (auto& [cert, key] : broken) {
    std::ofstream(dir / "local-cert.pem", std::ios::trunc) << cert;
    std::ofstream(dir / "local-key.pem", std::ios::trunc) << key;
    auto fresh = loadOrCreateCert(dir);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    EXPECT_NE(fresh->certPem, last);
    EXPECT_EQ(readAll(dir / "local-cert.pem"), fresh->certPem);
    EXPECT_EQ(readAll(dir / "local-key.pem"), fresh->keyPem);
    EXPECT_EQ(modeOf(dir / "local-key.pem"), 0600u);
    EXPECT_TRUE(serverTLSConfig(dir));
    last = fresh->certPem;
  }
  fs::remove(dir / "local-key.pem");
  auto fresh = loadOrCreateCert(dir);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->certPem, last);

  // A folder that cannot be made is reported with the step.
  std::ofstream(tmp.path / "file") << "x";
  auto bad = loadOrCreateCert(tmp.path / "file" / "tls");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("创建 TLS 证书目录失败: ", 0), 0u) << bad.error().Message();
}

// A key file other users may read is not used: a new pair replaces it. A
// certificate folder open to others is narrowed to 0700.
TEST(LoadOrCreateCert, RefusesAReadableKeyAndNarrowsTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path / "tls";
  auto first = loadOrCreateCert(dir);
  ASSERT_TRUE(first) << first.error().Message();
  struct Case {
    const char* name;
    unsigned dirMode, keyMode;
    bool replaced;
  } cases[] = {
      {"key readable by others", 0700, 0644, true},
      {"key readable by the group", 0700, 0640, true},
      {"folder open to others", 0755, 0600, false},
      {"both", 0777, 0604, true},
  };
  std::string last = first->keyPem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod((dir / "local-key.pem").c_str(), c.keyMode), 0);
    auto got = loadOrCreateCert(dir);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->keyPem != last, c.replaced);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "local-key.pem"), 0600u);
    EXPECT_EQ(readAll(dir / "local-key.pem"), got->keyPem);
    last = got->keyPem;
  }
  // A key that is a link to a file is not followed.
  const std::string kept = readAll(dir / "local-key.pem");
  fs::rename(dir / "local-key.pem", tmp.path / "elsewhere.pem");
  fs::create_symlink(tmp.path / "elsewhere.pem", dir / "local-key.pem");
  auto linked = loadOrCreateCert(dir);
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->keyPem, kept);
  EXPECT_FALSE(fs::is_symlink(dir / "local-key.pem"));
  EXPECT_EQ(readAll(tmp.path / "elsewhere.pem"), kept);
}

TEST(VerifyServerChain, TrustsOnlyTheStoreForTheDialledName) {
  TempDir tmp;
  auto pair = detail::generateSelfSigned("sip.example.test");
  ASSERT_TRUE(pair);
  const std::string der = derOfPem(pair->certPem);
  {
    // Not in the trust store.
    auto st = verifyServerChain({der}, "localhost");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("服务器证书校验失败: ", 0), 0u) << st.error().Message();
  }
  std::ofstream(tmp.path / "roots.pem") << pair->certPem;
  TrustFile trust(tmp.path / "roots.pem");
  struct Case {
    std::string host;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"sip.example.test", true},
                                         {"localhost", true},
                                         {"127.0.0.1", true},
                                         {"::1", true},
                                         {"[::1]", true},
                                         {"other.example.test", false},
                                         {"10.9.9.9", false},
                                         {"", false}}) {
    auto st = verifyServerChain({der}, c.host);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.host << ": " << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_EQ(st.error().Message().rfind("服务器证书校验失败: ", 0), 0u);
    }
  }
  auto none = verifyServerChain({}, "localhost");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "对端未提供证书");
  EXPECT_FALSE(verifyServerChain({"garbage"}, "localhost"));
  EXPECT_FALSE(verifyServerChain({der, "garbage"}, "localhost"));
}

// The trusted roots are parsed once for many checks and again when the
// bundle changes. A bundle rewritten in place with the same size and time
// is not looked at again: the second check still trusts what the first
// one parsed.
TEST(VerifyServerChain, ParsesTheRootsOnceUntilTheBundleChanges) {
  TempDir tmp;
  auto a = detail::generateSelfSigned("a.example.test");
  auto b = detail::generateSelfSigned("b.example.test");
  ASSERT_TRUE(a && b);
  const std::string derA = derOfPem(a->certPem), derB = derOfPem(b->certPem);
  const fs::path roots = tmp.path / "roots.pem";
  std::ofstream(roots) << a->certPem;
  TrustFile trust(roots);
  ASSERT_TRUE(verifyServerChain({derA}, "a.example.test"));
  const int loads = detail::TrustStoreLoads();
  struct stat before {};
  ASSERT_EQ(::stat(roots.c_str(), &before), 0);
  {
    std::fstream f(roots, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(a->certPem.size(), 'x');
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, roots.c_str(), times, 0), 0);
  EXPECT_TRUE(verifyServerChain({derA}, "a.example.test"));
  EXPECT_FALSE(verifyServerChain({derB}, "b.example.test"));
  EXPECT_EQ(detail::TrustStoreLoads(), loads);
  // Replaced: the new bundle holds.
  std::ofstream(tmp.path / "new.pem") << b->certPem;
  fs::rename(tmp.path / "new.pem", roots);
  EXPECT_FALSE(verifyServerChain({derA}, "a.example.test"));
  EXPECT_TRUE(verifyServerChain({derB}, "b.example.test"));
  EXPECT_EQ(detail::TrustStoreLoads(), loads + 1);
}

// Two self-signed certificates ("a" and "b"), DER; empty when they could
// not be made.
struct TwoCerts {
  TwoCerts() {
    auto x = detail::generateSelfSigned("a");
    auto y = detail::generateSelfSigned("b");
    if (x && y) a = derOfPem(x->certPem), b = derOfPem(y->certPem);
  }
  std::string a, b;
};

TEST(CertPins, PinTheFirstRefuseAnotherUntilCleared) {
  TempDir tmp;
  const fs::path dir = tmp.path / "tls";
  TwoCerts certs;
  ASSERT_FALSE(certs.a.empty() || certs.b.empty());
  const std::string &derA = certs.a, &derB = certs.b;
  CertPins pins(dir);
  ASSERT_TRUE(pins.Check("sip.example.test:5061", derA));
  ASSERT_TRUE(pins.Flush(10s));
  EXPECT_EQ(modeOf(dir / "server-pins.json"), 0600u);
  EXPECT_NE(readAll(dir / "server-pins.json").find(certFingerprint(derA)), std::string::npos);
  EXPECT_TRUE(pins.Check("sip.example.test:5061", derA));
  auto refused = pins.Check("sip.example.test:5061", derB);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("服务器证书与首次连接时记录的不一致"), std::string::npos);
  // Another registrar has a pin of its own; a second handle reads the file.
  EXPECT_TRUE(pins.Check("sip.example.test:5062", derB));
  EXPECT_FALSE(CertPins(dir).Check("sip.example.test:5062", derA));
  EXPECT_FALSE(pins.Check("sip.example.test:5061", ""));

  pins.Clear("sip.example.test:5061");
  EXPECT_TRUE(pins.Check("sip.example.test:5061", derB));
  EXPECT_FALSE(pins.Check("sip.example.test:5061", derA));
  EXPECT_FALSE(pins.Check("sip.example.test:5062", derA));  // untouched

  // A damaged file counts as no pins and is rewritten whole.
  for (std::string text : {"{not json", "[1,2]", "{\"sip.example.test:5061\": 7}"}) {
    ASSERT_TRUE(pins.Flush(10s));
    std::ofstream(dir / "server-pins.json", std::ios::trunc) << text;
    EXPECT_TRUE(pins.Check("sip.example.test:5061", derA)) << text;
    EXPECT_FALSE(pins.Check("sip.example.test:5061", derB)) << text;
  }
  // Deleting the file clears every pin.
  ASSERT_TRUE(pins.Flush(10s));
  fs::remove(dir / "server-pins.json");
  EXPECT_TRUE(pins.Check("sip.example.test:5062", derA));
}

// A new pin is in force at once and written by the pin writer, not by the
// thread that checks (the transport's I/O thread in the Phone).
TEST(CertPins, TheWriteLeavesTheCheckingThread) {
  TempDir tmp;
  const fs::path dir = tmp.path / "tls";
  TwoCerts certs;
  ASSERT_FALSE(certs.a.empty() || certs.b.empty());
  const std::string &derA = certs.a, &derB = certs.b;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::thread::id> writers;
  detail::SetPinWriteHook([&] {
    {
      std::lock_guard l(mu);
      writers.push_back(std::this_thread::get_id());
    }
    released.wait_for(10s);
  });
  CertPins pins(dir);
  ASSERT_TRUE(pins.Check("pbx.example.test:5061", derA));
  // The write is held: the pin already holds, the file is not there yet.
  EXPECT_FALSE(pins.Check("pbx.example.test:5061", derB));
  EXPECT_TRUE(pins.Check("pbx.example.test:5061", derA));
  EXPECT_FALSE(fs::exists(dir / "server-pins.json"));
  release.set_value();
  ASSERT_TRUE(pins.Flush(10s));
  detail::SetPinWriteHook(nullptr);
  EXPECT_NE(readAll(dir / "server-pins.json").find(certFingerprint(derA)), std::string::npos);
  EXPECT_EQ(modeOf(dir / "server-pins.json"), 0600u);
  std::lock_guard l(mu);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_NE(writers[0], std::this_thread::get_id());
}

// ---- the Phone's listener ----

// A TCP connection to 127.0.0.1:port, or -1.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

// The leaf certificate a TLS client gets from 127.0.0.1:port (DER), or "".
std::string servedCert(int port) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  int fd = dialLoopback(port);
  std::string out;
  if (fd >= 0) {
    SSL* ssl = SSL_new(c);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      if (X509* x = SSL_get1_peer_certificate(ssl)) {
        out = derOf(x);
        X509_free(x);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(c);
  return out;
}

// Whether a handshake offering at most TLS 1.1 succeeds.
bool tls11Accepted(int port) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(c, 0);
  SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
  int fd = dialLoopback(port);
  bool ok = false;
  if (fd >= 0) {
    SSL* ssl = SSL_new(c);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(c);
  return ok;
}

bool listening(int port) {
  int fd = dialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

config::Account tlsAccount() {
  config::Account a;
  a.Server = "127.0.0.1";
  a.Port = 9;  // nothing answers: the registration keeps retrying
  a.Transport = "tls";
  a.Account_ = "1001";
  a.Password = "pass1001";
  return a;
}

TEST(PhoneTLSListener, ServesTheStoredCertificateOnOnePortUntilClose) {
  TempDir tmp;
  const fs::path dir = tmp.path / "tls";
  auto sink = std::make_shared<testsupport::EventRecorder>();
  auto phone = NewPhone(sink, nullptr, true);
  ASSERT_TRUE(phone) << phone.error().Message();
  (*phone)->SetTLSDir(dir.string());
  EXPECT_EQ(PhoneTestPeer::TLSPort(**phone), 0);

  ASSERT_TRUE((*phone)->Register(base::Context::Background(), tlsAccount()));
  const int port = PhoneTestPeer::TLSPort(**phone);
  ASSERT_GE(port, 40000);
  ASSERT_LE(port, 49999);
  const std::string stored = readAll(dir / "local-cert.pem");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(servedCert(port), derOfPem(stored));
  EXPECT_FALSE(tls11Accepted(port));

  // A second registration keeps the listener and its port.
  ASSERT_TRUE((*phone)->Register(base::Context::Background(), tlsAccount()));
  EXPECT_EQ(PhoneTestPeer::TLSPort(**phone), port);
  EXPECT_EQ(servedCert(port), derOfPem(stored));

  (*phone)->Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return !listening(port); }));

  // A later Phone on the same folder serves the same certificate.
  auto next = NewPhone(sink, nullptr, true);
  ASSERT_TRUE(next);
  (*next)->SetTLSDir(dir.string());
  ASSERT_TRUE((*next)->Register(base::Context::Background(), tlsAccount()));
  const int port2 = PhoneTestPeer::TLSPort(**next);
  ASSERT_GT(port2, 0);
  EXPECT_EQ(servedCert(port2), derOfPem(stored));
  EXPECT_EQ(readAll(dir / "local-cert.pem"), stored);
  (*next)->Close();
}

TEST(PhoneTLSListener, AFolderThatCannotHoldTheCertificateLeavesNoListener) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  auto phone = NewPhone(std::make_shared<testsupport::EventRecorder>(), nullptr, true);
  ASSERT_TRUE(phone);
  (*phone)->SetTLSDir((tmp.path / "file" / "tls").string());
  ASSERT_TRUE((*phone)->Register(base::Context::Background(), tlsAccount()));
  EXPECT_EQ(PhoneTestPeer::TLSPort(**phone), 0);
  // A later folder that works is tried at the next registration.
  (*phone)->SetTLSDir((tmp.path / "tls").string());
  ASSERT_TRUE((*phone)->Register(base::Context::Background(), tlsAccount()));
  EXPECT_GT(PhoneTestPeer::TLSPort(**phone), 0);
  (*phone)->Close();
}

}  // namespace
}  // namespace sip
