// TLS listener of the Phone, its self-signed certificate, and the checks of
// the servers' certificates (system trust store while verification is on,
// the first certificate's pin while it is off).

#include "sip/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/executor.h"
#include "config/config.h"
#include "logx/log.h"
#include "platform/dirs.h"
#include "sip/phone.h"
#include "sipstack/transport.h"

namespace sip {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "zuro-dad-eroza";

// The newest OpenSSL error text, or `fallback`.
std::string sslError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), freeX509Stack>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

X509Ptr parseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

base::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("读取 {} 失败", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::Errorf("读取 {} 失败", p.string()));
  return ss.str();
}

// Writes `text` whole to a ".tmp" sibling with `mode` and moves it into
// place, so a reader never sees half a file.
base::Status writeFileAtomic(const fs::path& p, const std::string& text, mode_t mode) {
  fs::path tmp = p;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // Made new here: a file or link put in its place since is refused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::Error::New(std::error_code(errno, std::generic_category()).message()));
  ::fchmod(fd, mode);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto msg = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::Error::New(msg));
    }
    off += static_cast<std::size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), p.c_str()) != 0) {
    auto msg = std::error_code(errno, std::generic_category()).message();
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::New(msg));
  }
  return base::Ok();
}

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool isIP(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// What a stat says of a file, enough to notice that it changed (replaced,
// rewritten, removed) without reading it.
struct Stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Stamp{true, st.st_dev, st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The certificate folder made 0700, an existing one with a wider mode
// narrowed to it.
base::Status ensureTLSDir(const fs::path& dir) {
  if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0)
      return base::Fail(base::Error::New(std::error_code(errno, std::generic_category()).message()));
    logx::Info("TLS 证书目录权限已收紧为 0700", {{"dir", dir.string()}});
  }
  return base::Ok();
}

// The private key file, unless other users may read it (or it is a link):
// such a key counts as none, and a new pair replaces it.
base::Result<std::string> readPrivateKey(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("读取 {} 失败", p.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    logx::Warn("TLS 私钥文件可被其他用户读取，已弃用并重新生成",
               {{"file", p.string()}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
    return base::Fail(base::Errorf("{} 权限过宽", p.string()));
  }
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Fail(base::Errorf("读取 {} 失败", p.string()));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Certificate

std::vector<std::string> localCertIPs() {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::array<char, NI_MAXHOST> host{};
    socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(a->ifa_addr, len, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string ip = host.data();
    if (auto pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);  // link-local zone
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<CertPair> detail::generateSelfSigned(const std::string& host) {
  const std::string cn = host.empty() ? kProduct : host;
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    auto cause = base::Error::New(sslError("RSA"));
    return base::Fail(base::Wrapf(cause, "生成密钥失败: {}", cause.Message()));
  }
  // Serial: 128 random bits, so at least 0 and below 2^128.
  std::array<unsigned char, 16> serialBytes{};
  if (RAND_bytes(serialBytes.data(), static_cast<int>(serialBytes.size())) != 1) {
    auto cause = base::Error::New(sslError("RAND_bytes"));
    return base::Fail(base::Wrapf(cause, "生成序列号失败: {}", cause.Message()));
  }
  auto fail = [](const char* what) -> base::Result<CertPair> {
    auto cause = base::Error::New(sslError(what));
    return base::Fail(base::Wrapf(cause, "生成证书失败: {}", cause.Message()));
  };
  X509Ptr x(X509_new());
  if (!x) return fail("X509_new");
  BIGNUM* bn = BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr);
  bool serialOK = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  if (!serialOK) return fail("serial");
  if (X509_set_version(x.get(), 2) != 1) return fail("version");
  std::time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 3650, 0, &now))
    return fail("validity");
  X509_NAME* name = X509_get_subject_name(x.get());
  auto* cnBytes = reinterpret_cast<const unsigned char*>(cn.c_str());
  auto* orgBytes = reinterpret_cast<const unsigned char*>(kProduct);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, orgBytes, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cnBytes, -1, -1, 0) != 1)
    return fail("subject");
  if (X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) return fail("issuer");
  std::string san = "DNS:localhost";
  // A host name that is an address, or holds a comma, cannot be a DNS entry.
  if (!isIP(cn) && cn.find(',') == std::string::npos) san += ",DNS:" + cn;
  for (const auto& ip : localCertIPs()) san += ",IP:" + ip;
  if (!addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth") || !addExt(x.get(), NID_subject_alt_name, san))
    return fail("extensions");
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("sign");

  BIOPtr cb(BIO_new(BIO_s_mem()));
  BIOPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("PEM");
  return CertPair{bioText(cb.get()), bioText(kb.get())};
}

base::Result<CertPair> generateSelfSigned() { return detail::generateSelfSigned(hostName()); }

base::Result<CertPair> loadOrCreateCert(const fs::path& dir) {
  const fs::path certPath = dir / kCertFile;
  const fs::path keyPath = dir / kKeyFile;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    if (auto st = ensureTLSDir(dir); !st)
      return base::Fail(base::Wrapf(st.error(), "创建 TLS 证书目录失败: {}", st.error().Message()));
  }
  {
    auto cert = readFile(certPath);
    auto key = cert ? readPrivateKey(keyPath) : base::Result<std::string>(base::Fail(cert.error()));
    if (cert && key) {
      if (auto c = sipstack::NewServerTLSContext(*cert, *key)) {
        SSL_CTX_free(*c);
        return CertPair{*cert, *key};
      }
    }
  }
  auto pair = generateSelfSigned();
  if (!pair) return base::Fail(pair.error());
  if (auto st = ensureTLSDir(dir); !st)
    return base::Fail(base::Wrapf(st.error(), "创建 TLS 证书目录失败: {}", st.error().Message()));
  if (auto st = writeFileAtomic(certPath, pair->certPem, 0644); !st)
    return base::Fail(base::Wrapf(st.error(), "写证书失败: {}", st.error().Message()));
  if (auto st = writeFileAtomic(keyPath, pair->keyPem, 0600); !st)
    return base::Fail(base::Wrapf(st.error(), "写私钥失败: {}", st.error().Message()));
  logx::Info("已生成 TLS 自签证书", {{"cert", certPath.string()}});
  return pair;
}

base::Result<SSLCtxPtr> serverTLSConfig(const fs::path& dir) {
  auto pair = loadOrCreateCert(dir);
  if (!pair) return base::Fail(pair.error());
  auto c = sipstack::NewServerTLSContext(pair->certPem, pair->keyPem);
  if (!c) return base::Fail(c.error());
  return SSLCtxPtr(*c);
}

// ---------------------------------------------------------------------------
// Servers' certificates

std::string certFingerprint(const std::string& der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), md.data(), &n, EVP_sha256(), nullptr) != 1) return "";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

namespace {

// The system's trusted roots (OpenSSL's default file and folder, which
// SSL_CERT_FILE and SSL_CERT_DIR may name), parsed once and again only when
// the file or a folder changed: each check costs a stat of them, not a
// parse of the bundle.
class TrustRoots {
 public:
  std::shared_ptr<X509_STORE> Get() {
    const std::string key = currentKey();
    std::lock_guard l(mu_);
    if (store_ && key == key_) return store_;
    StorePtr fresh(X509_STORE_new());
    if (!fresh || X509_STORE_set_default_paths(fresh.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    ++loads_;
    store_ = std::shared_ptr<X509_STORE>(fresh.release(), X509_STORE_free);
    key_ = key;
    return store_;
  }
  int Loads() {
    std::lock_guard l(mu_);
    return loads_;
  }

 private:
  static std::string stampText(const std::string& path) {
    const Stamp s = stampOf(path);
    return fmt::format("{}|{}|{}|{}|{}|{};", path, s.present, s.dev, s.ino, s.size, s.mtimeNs);
  }
  static std::string currentKey() {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::string key = stampText(file ? file : X509_get_default_cert_file());
    std::string list = dirs ? dirs : X509_get_default_cert_dir();
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      key += stampText(list.substr(start, end - start));
      start = end + 1;
    }
    return key;
  }

  std::mutex mu_;
  std::shared_ptr<X509_STORE> store_;
  std::string key_;
  int loads_ = 0;
};

TrustRoots& trustRoots() {
  static TrustRoots roots;
  return roots;
}

}  // namespace

int detail::TrustStoreLoads() { return trustRoots().Loads(); }

base::Status verifyServerChain(const std::vector<std::string>& chainDer, const std::string& host) {
  if (chainDer.empty()) return base::Fail(base::Error::New("对端未提供证书"));
  auto refuse = [](const std::string& why) {
    auto cause = base::Error::New(why);
    return base::Fail(base::Wrapf(cause, "服务器证书校验失败: {}", cause.Message()));
  };
  X509Ptr leaf = parseDer(chainDer[0]);
  if (!leaf) return refuse("证书格式错误");
  X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return refuse("内存不足");
  for (std::size_t i = 1; i < chainDer.size(); ++i) {
    X509Ptr c = parseDer(chainDer[i]);
    if (!c) return refuse("中间证书格式错误");
    if (sk_X509_push(intermediates.get(), c.get()) <= 0) return refuse("内存不足");
    (void)c.release();
  }
  std::shared_ptr<X509_STORE> store = trustRoots().Get();
  if (!store) return refuse("无法读取系统信任的根证书");
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
    return refuse("无法建立校验上下文");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return refuse("缺少要校验的服务器名称");
  if (isIP(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return refuse("服务器地址无效");
  } else if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return refuse("服务器名称无效");
  }
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok != 1) return refuse(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return base::Ok();
}

namespace {

// The pins of a folder; an unreadable or malformed file counts as none (and
// is replaced on the next pin).
nlohmann::json readPins(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    logx::Warn("TLS 证书固定记录已损坏，将重新记录", {{"file", file.string()}});
    return nlohmann::json::object();
  }
  return j;
}

base::Status writePins(const fs::path& dir, const nlohmann::json& pins) {
  if (auto st = ensureTLSDir(dir); !st) return st;
  return writeFileAtomic(dir / kPinFile, pins.dump(2) + "\n", 0600);
}

// The pins of one folder as this process knows them: read from the file
// when it changed (or was removed) since it was last read or written here,
// written back by the pin writer, never by the checking thread.
struct PinFolder {
  nlohmann::json pins = nlohmann::json::object();
  bool loaded = false;
  Stamp stamp;       // of the file as last read or written here
  int pending = 0;   // writes queued
  std::uint64_t queued = 0, written = 0;  // write generations
};

// The process-wide lock of the pin folders. It, the folders and the hook
// below live as long as the process, as the writer does: a write still
// queued when the process exits must not meet them destroyed.
std::mutex& pinMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::condition_variable& pinWritten() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
std::map<std::string, PinFolder>& pinFolders() {
  static auto* folders = new std::map<std::string, PinFolder>;
  return *folders;
}
// The pin files' writer: one write at a time, in the order asked for. It
// lives as long as the process (never destroyed, so no late write meets a
// destroyed executor).
base::Strand& pinWriter() {
  static auto* strand = new base::Strand("tls-pins", 64);
  return *strand;
}
std::function<void()>& pinWriteHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

// The folder's pins, re-read when the file changed and no write of ours
// is on its way. Under pinMu.
PinFolder& freshPins(const fs::path& dir) {
  PinFolder& f = pinFolders()[dir.string()];
  if (f.pending > 0) return f;
  const fs::path file = dir / kPinFile;
  const Stamp now = stampOf(file.string());
  if (!f.loaded || now != f.stamp) {
    f.pins = now.present ? readPins(file) : nlohmann::json::object();
    f.stamp = now;
    f.loaded = true;
  }
  return f;
}

// Writes the folder's pins as they are when the write runs. Under pinMu;
// `logLine` is logged when the write succeeds.
void queuePinWrite(const fs::path& dir, PinFolder& f, std::function<void()> logLine) {
  ++f.pending;
  const std::uint64_t gen = ++f.queued;
  auto job = [dir, gen, logLine = std::move(logLine)] {
    nlohmann::json pins;
    std::function<void()> hook;
    {
      std::lock_guard l(pinMu());
      pins = pinFolders()[dir.string()].pins;
      hook = pinWriteHook();
    }
    if (hook) hook();
    auto st = writePins(dir, pins);
    if (!st) {
      logx::Warn("保存 TLS 证书固定记录失败", {{"file", (dir / kPinFile).string()}, {"err", st.error()}});
    } else if (logLine) {
      logLine();
    }
    {
      std::lock_guard l(pinMu());
      PinFolder& f = pinFolders()[dir.string()];
      --f.pending;
      f.written = std::max(f.written, gen);
      f.stamp = stampOf((dir / kPinFile).string());
    }
    pinWritten().notify_all();
  };
  if (pinWriter().Post(job)) return;
  // The writer refused (full): nothing is lost, the pin stays in memory and
  // goes to the file with the next write.
  --f.pending;
  f.written = std::max(f.written, gen);
  logx::Warn("保存 TLS 证书固定记录排队失败", {{"file", (dir / kPinFile).string()}});
}

}  // namespace

void detail::SetPinWriteHook(std::function<void()> hook) {
  std::lock_guard l(pinMu());  // a write still queued may be reading it
  pinWriteHook() = std::move(hook);
}

base::Status CertPins::Check(const std::string& server, const std::string& leafDer) {
  if (leafDer.empty()) return base::Fail(base::Error::New("对端未提供证书"));
  const std::string got = certFingerprint(leafDer);
  const fs::path file = dir_ / kPinFile;
  std::lock_guard l(pinMu());
  PinFolder& f = freshPins(dir_);
  auto it = f.pins.find(server);
  if (it != f.pins.end() && it->is_string()) {
    const std::string pinned = it->get<std::string>();
    if (pinned == got) return base::Ok();
    logx::Error("服务器证书与首次连接时记录的不一致，已拒绝连接",
                {{"server", server}, {"pinned", pinned}, {"got", got}, {"file", file.string()}});
    return base::Fail(base::Errorf(
        "服务器证书与首次连接时记录的不一致，已拒绝连接（如证书确已更换，请开启证书校验或删除 {}）", file.string()));
  }
  f.pins[server] = got;
  queuePinWrite(dir_, f, [server, got, file] {
    logx::Info("已记录 TLS 服务器证书指纹", {{"server", server}, {"sha256", got}, {"file", file.string()}});
  });
  return base::Ok();
}

void CertPins::Clear(const std::string& server) {
  const fs::path file = dir_ / kPinFile;
  std::lock_guard l(pinMu());
  PinFolder& f = freshPins(dir_);
  if (f.pins.erase(server) == 0) return;
  queuePinWrite(dir_, f, [server, file] {
    logx::Info("证书校验已开启，已清除该服务器的证书固定记录", {{"server", server}, {"file", file.string()}});
  });
}

bool CertPins::Flush(std::chrono::milliseconds limit) {
  std::unique_lock l(pinMu());
  const std::uint64_t want = pinFolders()[dir_.string()].queued;
  return pinWritten().wait_for(l, limit, [&] { return pinFolders()[dir_.string()].written >= want; });
}

// ---------------------------------------------------------------------------
// The Phone's listener and checks

TLSListener::TLSListener(TLSListenerEnv env) : env_(std::move(env)) {}

TLSListener::~TLSListener() { Stop(); }

void TLSListener::SetDir(const std::string& dir) {
  std::lock_guard l(mu_);
  dir_ = dir;
}

std::string TLSListener::Folder() {
  std::string dir;
  {
    std::lock_guard l(mu_);
    dir = dir_;
  }
  if (!dir.empty()) return dir;
  if (auto base = config::ConfigDir()) return (*base / "tls").string();
  return "tls";
}

int TLSListener::Port() {
  std::lock_guard l(mu_);
  return port_;
}

void TLSListener::Ensure() {
  {
    // A second registration while the first start reads the certificate
    // and binds waits for it: its Contact must name the listener's port.
    std::unique_lock l(mu_);
    startDone_.wait(l, [this] { return !starting_; });
    if (started_) return;
    started_ = true;
    starting_ = true;
  }
  struct startEnd {
    TLSListener* t;
    ~startEnd() {
      {
        std::lock_guard l(t->mu_);
        t->starting_ = false;
      }
      t->startDone_.notify_all();
    }
  } atEnd{this};
  auto clearStarted = [this] {
    std::lock_guard l(mu_);
    started_ = false;
  };
  if (env_.starting) env_.starting();
  const fs::path dir = Folder();
  auto sslCtx = serverTLSConfig(dir);
  if (!sslCtx) {
    logx::Warn("TLS 监听未启动：自签证书不可用", {{"dir", dir.string()}, {"err", sslCtx.error()}});
    clearStarted();
    return;
  }
  auto ln = BindFreeTCPPort();
  if (!ln) {
    logx::Warn("TLS 监听未启动：无空闲端口", {{"err", ln.error()}});
    clearStarted();
    return;
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard l(mu_);
    cancel_ = cancel;
    port_ = ln->port;
  }
  logx::Info("TLS 信令监听已启动", {{"port", ln->port}, {"cert", fs::absolute(dir / kCertFile).string()}});
  // The stack takes its own reference of the TLS context; the listener is
  // closed by the stack when `ctx` ends.
  std::shared_ptr<SSL_CTX> shared(sslCtx->release(), SSL_CTX_free);
  auto ua = env_.ua();
  bool started = tasks_.Spawn([ua, ctx, shared, fd = ln->fd, port = ln->port](std::stop_token) {
    // Serves for the listener's life: not counted as pool work in flight.
    base::Executor::LongLived longLived;
    if (auto st = ua->ServeTLS(ctx, fd, shared.get()); !st && !ctx->Done())
      logx::Error("TLS SIP 监听失败", {{"port", port}, {"err", st.error()}});
  });
  if (!started) {
    ::close(ln->fd);
    logx::Warn("SIP 后台任务排队失败");
  }
}

void TLSListener::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard l(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    started_ = false;
  }
  if (cancel) cancel();
  (void)tasks_.Close(std::chrono::milliseconds(0));
}

bool TLSListener::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = tasks_.WaitIdle(timeout);
  // A pin taken by the last handshakes reaches its file before the end.
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  return CertPins(Folder()).Flush(left) && ended;
}

base::Status TLSListener::CheckServerCert(const std::vector<std::string>& chainDer, const std::string& host,
                                          std::uint16_t port) {
  CertPins pins(Folder());
  const std::string server = sipstack::JoinHostPort(host, port);
  if (verify_.load()) {
    // Verification on clears what was pinned while it was off.
    pins.Clear(server);
    auto st = verifyPeerCert(chainDer, host);
    if (!st) logx::Warn("TLS 服务器证书被拒绝", {{"server", server}, {"err", st.error()}});
    return st;
  }
  if (chainDer.empty()) return base::Fail(base::Error::New("对端未提供证书"));
  return pins.Check(server, chainDer.front());
}

base::Status TLSListener::verifyPeerCert(const std::vector<std::string>& chainDer, const std::string& host) {
  return verifyServerChain(chainDer, host);
}

}  // namespace sip
