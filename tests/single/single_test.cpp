#include "single/single.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Collects forwarded lists; Wait blocks until `n` have arrived.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lists;

  single::Handler Handler() {
    return [this](std::vector<std::string> l) {
      std::lock_guard lk(mu);
      lists.push_back(std::move(l));
      cv.notify_all();
    };
  }
  bool Wait(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return lists.size() >= n; });
  }
  std::vector<std::vector<std::string>> Get() {
    std::lock_guard lk(mu);
    return lists;
  }
};

// Writes raw bytes to the socket and closes it.
void sendRaw(const std::string& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class SingleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sgl-XXXXXX";  // short: socket paths are limited to 107 bytes
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    runtime_ = root_ / "run";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    fs::create_directories(root_ / "inst");
    lockPath_ = root_ / "inst" / "instance.lock";
  }
  void TearDown() override {
    if (oldRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path info() const { return lockPath_.string() + ".info"; }
  fs::path fwd() const { return lockPath_.string() + ".fwd"; }

  fs::path root_, runtime_, lockPath_;
  std::optional<std::string> oldRuntime_;
};

TEST_F(SingleTest, SecondTakerIsRefusedUntilRelease) {
  auto first = single::Run(lockPath_, {});
  ASSERT_TRUE(first.status) << first.status.error().Message();
  ASSERT_TRUE(first.lock.Held());
  EXPECT_FALSE(fs::exists(lockPath_)) << "no file named like the lock path itself";

  // A second open file description in this process is refused like another process.
  auto second = single::Run(lockPath_, {});
  ASSERT_FALSE(second.status);
  EXPECT_TRUE(base::Is(second.status.error(), single::ErrAlreadyRunning()));
  EXPECT_EQ(second.status.error().Message(), "已有实例在运行");
  EXPECT_FALSE(second.lock.Held());
  // Without a server even an empty launch is left in the fallback file.
  EXPECT_EQ(slurp(fwd()), "[]");

  // A child process sees the slot taken too.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = single::Run(lockPath_, {});
    ::_exit(!r.status && base::Is(r.status.error(), single::ErrAlreadyRunning()) ? 0 : 1);
  }
  int wst = 0;
  ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
  EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);

  first.lock.Release();
  auto third = single::Run(lockPath_, {});
  EXPECT_TRUE(third.status);
  EXPECT_TRUE(third.lock.Held());
}

TEST_F(SingleTest, LockIdentityIgnoresLetterCase) {
  const std::string id = single::lockID("/Some/Dir/instance.lock");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, single::lockID("/some/dir/INSTANCE.LOCK"));
  EXPECT_NE(id, single::lockID("/some/dir2/instance.lock"));

  fs::create_directories(root_ / "INST");
  auto a = single::Run(lockPath_, {});
  ASSERT_TRUE(a.status);
  auto b = single::Run(root_ / "INST" / "instance.lock", {});
  ASSERT_FALSE(b.status);
  EXPECT_TRUE(base::Is(b.status.error(), single::ErrAlreadyRunning()));
  auto other = single::Run(root_ / "inst" / "other.lock", {});
  EXPECT_TRUE(other.status) << "another slot's path runs beside the first";
}

TEST_F(SingleTest, TokensAreFreshHex) {
  const auto a = single::randomToken(), b = single::randomToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(SingleTest, SecondProcessForwardsItsArgumentsOverTheSocket) {
  auto held = single::Run(lockPath_, {});
  ASSERT_TRUE(held.status);
  Received got;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto srv = single::ServeForward(ctx, lockPath_, got.Handler());
  ASSERT_TRUE(srv) << srv.error().Message();

  // ".info": port, token, socket in that order, owner-only; the socket lives
  // in the runtime folder.
  const auto text = slurp(info());
  auto j = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(j.size(), 3u);
  auto it = j.begin();
  EXPECT_EQ(it.key(), "port");
  EXPECT_EQ((++it).key(), "token");
  EXPECT_EQ((++it).key(), "socket");
  EXPECT_EQ(j["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(j["socket"].get<std::string>(), (*srv)->SocketPath());
  EXPECT_EQ(fs::path((*srv)->SocketPath()).parent_path(), runtime_);
  EXPECT_EQ(modeOf(info()), 0600u);
  EXPECT_EQ(modeOf((*srv)->SocketPath()), 0600u);

  const std::vector<std::string> args = {"-headless", "sip://1001:p%40ss@10.0.0.1:5070?x=\"y\"", "多字节\n第二行", ""};
  auto second = single::Run(lockPath_, args);
  ASSERT_FALSE(second.status);
  EXPECT_TRUE(base::Is(second.status.error(), single::ErrAlreadyRunning()));
  ASSERT_TRUE(got.Wait(1));
  EXPECT_EQ(got.Get()[0], args);
  EXPECT_FALSE(fs::exists(fwd()));

  // Arguments that are not UTF-8 still reach the server (bytes replaced).
  ASSERT_TRUE(single::Forward(lockPath_, {std::string("a\xff")}));
  ASSERT_TRUE(got.Wait(2));
  EXPECT_EQ(got.Get()[1], std::vector<std::string>{"a\xEF\xBF\xBD"});

  (*srv)->Close();
  EXPECT_FALSE(fs::exists((*srv)->SocketPath()));
}

// A launch without arguments still reaches the running process (which shows
// itself on it), over the socket and through the fallback file alike, while
// no launch delivers nothing.
TEST_F(SingleTest, LaunchWithoutArgumentsReachesTheRunningInstance) {
  auto held = single::Run(lockPath_, {});
  ASSERT_TRUE(held.status);
  Received got;
  auto srv = single::ServeForward(nullptr, lockPath_, got.Handler());
  ASSERT_TRUE(srv);

  auto second = single::Run(lockPath_, {});
  EXPECT_TRUE(base::Is(second.status.error(), single::ErrAlreadyRunning()));
  ASSERT_TRUE(got.Wait(1)) << "an empty launch is delivered";
  EXPECT_TRUE(got.Get()[0].empty());
  EXPECT_FALSE(fs::exists(fwd()));
  (*srv)->Close();

  // The server is gone: the empty list waits in ".fwd" and the next server
  // of this process hands it over.
  auto third = single::Run(lockPath_, {});
  EXPECT_TRUE(base::Is(third.status.error(), single::ErrAlreadyRunning()));
  ASSERT_EQ(slurp(fwd()), "[]");
  Received later;
  auto srv2 = single::ServeForward(nullptr, lockPath_, later.Handler());
  ASSERT_TRUE(srv2);
  ASSERT_TRUE(later.Wait(1));
  EXPECT_TRUE(later.Get()[0].empty());
  EXPECT_FALSE(fs::exists(fwd()));

  // A connection that carries no list is not a launch.
  sendRaw((*srv2)->SocketPath(), "");
  testsupport::WaitFor([&] { return (*srv2)->Served() >= 1; });
  (*srv2)->Close();
  EXPECT_EQ(later.Get().size(), 1u);
  EXPECT_EQ(got.Get().size(), 1u);
}

TEST_F(SingleTest, BadExchangesHaveNoEffect) {
  Received got;
  auto srv = single::ServeForward(nullptr, lockPath_, got.Handler());
  ASSERT_TRUE(srv);
  const auto token = nlohmann::json::parse(slurp(info()))["token"].get<std::string>();
  const std::string sock = (*srv)->SocketPath();

  // tryForwardUnix reads nothing back: a wrong token still counts as sent.
  EXPECT_TRUE(single::tryForwardUnix(sock, "0123456789abcdef0123456789abcdef", {"wrong-token"}));
  const std::string bad[] = {
      token,                                  // token without the line feed
      token + "x\n[\"a\"]\n",                 // longer first line
      token.substr(1) + "\n[\"a\"]\n",        // shorter first line
      token + "\r\n[\"a\"]\n",                // CR before the line feed
      "\n" + token + "\n[\"a\"]\n",           // empty first line
      token + "\n{\"a\":1}\n",                // not an array
      token + "\n[\"a\",1]\n",                // not all strings
      token + "\n[\"a\"]",                    // second line without its line feed
      token + "\nnot json\n",
      "",
  };
  for (const auto& b : bad) sendRaw(sock, b);
  // An empty list is delivered (and logged with count 0).
  sendRaw(sock, token + "\n[]\n");
  ASSERT_TRUE(got.Wait(1));
  const std::size_t total = std::size(bad) + 2;
  testsupport::WaitFor([&] { return (*srv)->Served() >= total; });
  EXPECT_EQ((*srv)->Served(), total);
  (*srv)->Close();
  auto lists = got.Get();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].empty());
}

TEST_F(SingleTest, SilentClientIsDroppedAfterTheTimeLimit) {
  single::ServeOptions opts;
  opts.connTimeout = 200ms;
  Received got;
  auto srv = single::ServeForward(nullptr, lockPath_, got.Handler(), opts);
  ASSERT_TRUE(srv);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, (*srv)->SocketPath().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "server did not drop the idle connection";
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the receiver never writes anything back";
  ::close(fd);
}

TEST_F(SingleTest, UnusableChannelFallsBackToForwardFile) {
  auto held = single::Run(lockPath_, {});
  ASSERT_TRUE(held.status);

  // A socket file of an earlier run that nobody listens on any more.
  const std::string stale = (runtime_ / ("zuro-dad-eroza-" + single::lockID(lockPath_) + "-deadbeef.sock")).string();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  const std::string infos[] = {
      "",  // no file
      "not json",
      R"({"port":4711,"token":"abc"})",  // no socket named
      R"({"port":0,"token":"abc","socket":")" + (runtime_ / "missing.sock").string() + "\"}",
      R"({"port":0,"token":"abc","socket":")" + stale + "\"}",  // last: ServeForward reads it
  };
  for (const auto& content : infos) {
    SCOPED_TRACE(content);
    fs::remove(info());
    if (!content.empty()) spit(info(), content);
    const auto start = std::chrono::steady_clock::now();
    auto r = single::Run(lockPath_, {"sip://a@b", content});
    EXPECT_TRUE(base::Is(r.status.error(), single::ErrAlreadyRunning()));
    // A channel that cannot be used is given up at once: 1 s is a generous
    // bound against its 2 s connect limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(fs::exists(fwd()));
    EXPECT_EQ(modeOf(fwd()), 0600u);
    EXPECT_EQ(nlohmann::json::parse(slurp(fwd())), nlohmann::json({"sip://a@b", content}));
  }

  // The server of this run removes the earlier run's socket and picks up the
  // list left while it was starting.
  Received got;
  auto srv = single::ServeForward(nullptr, lockPath_, got.Handler());
  ASSERT_TRUE(srv);
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_TRUE(got.Wait(1));
  EXPECT_EQ(got.Get()[0].at(0), "sip://a@b");
  EXPECT_FALSE(fs::exists(fwd()));
  (*srv)->Close();

  // A list left behind is deleted (not applied) by the next holder of the lock.
  held.lock.Release();
  ASSERT_TRUE(single::Forward(lockPath_, {"late"}));
  ASSERT_TRUE(fs::exists(fwd()));
  auto next = single::Run(lockPath_, {});
  EXPECT_TRUE(next.status);
  EXPECT_FALSE(fs::exists(fwd()));
}

TEST_F(SingleTest, UnreadableForwardFileFailsRunButKeepsTheLock) {
  fs::create_directory(fwd());  // a folder of that name cannot be read
  auto r = single::Run(lockPath_, {});
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(base::Is(r.status.error(), single::ErrAlreadyRunning()));
  EXPECT_TRUE(r.lock.Held()) << "the caller ends start-up and releases it";
}

// The accept loop keeps waiting for a connection through a window longer
// than any polling period, and a connection after that is still served.
// (Its wake-ups meanwhile are measured by bench/idle_threads_bench.)
TEST_F(SingleTest, IdleAcceptLoopServesALaterConnection) {
  Received got;
  auto srv = single::ServeForward(base::Context::Background(), lockPath_, got.Handler());
  ASSERT_TRUE(srv);
  std::this_thread::sleep_for(1500ms);  // the idle window observed, not a wait for something
  EXPECT_TRUE(got.Get().empty());
  const auto token = nlohmann::json::parse(slurp(info()))["token"].get<std::string>();
  ASSERT_TRUE(single::tryForwardUnix((*srv)->SocketPath(), token, {"after-idle"}));
  ASSERT_TRUE(got.Wait(1));
  EXPECT_EQ(got.Get()[0], std::vector<std::string>{"after-idle"});
  (*srv)->Close();
}

TEST_F(SingleTest, ContextEndStopsAccepting) {
  Received got;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto srv = single::ServeForward(ctx, lockPath_, got.Handler());
  ASSERT_TRUE(srv);
  const auto token = nlohmann::json::parse(slurp(info()))["token"].get<std::string>();
  cancel();
  // The listening socket stays until Close, so the connect succeeds, but no
  // connection is served any more.
  (void)single::tryForwardUnix((*srv)->SocketPath(), token, {"after-cancel"});
  (*srv)->Close();
  EXPECT_TRUE(got.Get().empty());
}

// A forwarded list still being applied outlives the close bound: Close waits
// for it, since the handler belongs to the server.
TEST_F(SingleTest, CloseWaitsForAHandlerStillRunning) {
  std::promise<void> enter, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto srv = single::ServeForward(nullptr, lockPath_, [&](std::vector<std::string>) {
    enter.set_value();
    released.wait();
    finished = true;
  });
  ASSERT_TRUE(srv);
  ASSERT_TRUE(single::Forward(lockPath_, {"slow"}));
  ASSERT_EQ(enter.get_future().wait_for(10s), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] { (*srv)->Close(); });
  // Past the two-second bound the handler still holds Close.
  EXPECT_EQ(closed.wait_for(2500ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(fs::exists((*srv)->SocketPath()));
}

}  // namespace
