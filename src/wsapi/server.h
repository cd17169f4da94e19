#pragma once
// The local web control server: HTTP routes and the WebSocket endpoint "/ws"
// on the loopback address (all addresses when remote access is on).
//
// Start-up wiring:
//   int port = wsapi::FindFreeWSPort(cfg.WS.Port, cfg.WS.AllowRemote);
//   auto srv = wsapi::New(app, wsapi::AccessFromConfig(cfg.WS));
//   task.Start([&](std::stop_token) { srv->ListenAndServe(ctx, port, allowRemote); });
//   ... restart path: srv->CloseAllWithReason("restart");
//
// Video frames for subscribed pages come from the server's video hub
// (video_hub.h), which joins the App's frame fan-out when the server is made
// and leaves it when the server goes.
//
// Threads: Asio runs every socket on the server's own I/O threads (each
// connection on its strand). Web requests run as tasks on the executor, at
// most `maxRequestsPerPage` of one page at a time: at that limit the page's
// socket is not read until one finishes, so a flooding page is slowed by
// TCP, and a request the executor refuses is answered "internal" with
// "服务繁忙，请稍后再试"; the reads of the App's state are answered on the
// connection's strand without a task. Each WebSocket session has one event-forwarding
// task, which keeps the page's events in order. Both kinds are tasks of the
// server's group, closed when it is destroyed. The App must outlive the
// server, and the server is destroyed only after ListenAndServe has
// returned; its destructor ends every remaining page.
//
// Access (safe form of the open CORS policy): a request without Origin, with
// the server's own origin or with an origin listed in `allowedOrigins` is
// accepted and gets that origin echoed; another origin gets 403 on "/ws" and
// "/api/*" and is logged (on "/api/status" the refusal names the origin, so
// that the page can read it and tell the user why). The list changes while
// the server runs: SaveAllowedOrigins (the console), AllowOrigin (the
// desktop's question). While remote access is off the Host header must
// name 127.0.0.1, localhost or [::1] with the port (DNS rebinding).
//
// A client is local when it is on a loopback address, its socket belongs
// to the user this process runs as (the kernel's socket table, see
// platform/net.h: an Origin header is only what a program chooses to say)
// and, while remote access is on, its Host names localhost or an address of
// this machine. Every other client is remote: it must carry the access
// token (?token=) on "/ws" and "/api/*" while remote access is on, and is
// refused there while it is off or without a configured token. The token
// is judged before the origin, and only a local client's refused origin is
// put to the desktop's question. Restart, the update methods, the web port
// and the log folder stay with local clients; remote access, the web port,
// restart, the log folder, the update site, the application id, the
// allowed origins and the token itself ("system.getConfig") only with the
// server's own console or a local program that sends no Origin.
//
// Every HTTP answer forbids framing (X-Frame-Options, frame-ancestors) and
// limits the console's scripts and connections to its own server and the
// loopback ports its loader looks at.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"

namespace wsapi {

class Session;
class UnregGuard;
class EnumCache;
class videoHub;

// Origins and token the server admits; changeable while it runs.
struct Access {
  std::vector<std::string> allowedOrigins;
  std::string token;
};
Access AccessFromConfig(const config::WSConfig& ws);

// A fresh random access token (32 hex digits) for `ws.token`, to be saved by
// the caller when the setting is empty.
std::string NewToken();

// Timings of the server; tests shorten them.
struct Options {
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(180)};  // silence from a page
  std::chrono::milliseconds pingInterval{std::chrono::seconds(20)};
  std::chrono::milliseconds pongWait{std::chrono::seconds(10)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds videoWriteTimeout{std::chrono::seconds(2)};  // one video frame
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds closeAllWait{800};
  std::chrono::milliseconds shutdownWait{std::chrono::seconds(3)};
  // How long a page's call-centre command waits for its result. The control
  // channel reports its own failure after 2 s, so this ends only the wait
  // for a lost result.
  std::chrono::milliseconds ctiResultWait{std::chrono::seconds(3)};
  std::size_t readLimit = 4 * 1024 * 1024;  // one WebSocket message
  // One thread serves every page: the socket work of a page is on its
  // strand anyway, and a second thread only hands each request's
  // completions back and forth (several wake-ups per request).
  int ioThreads = 1;
  // Requests of one page running at a time; more wait in the socket.
  std::size_t maxRequestsPerPage = 16;
  // How long the last page must be gone before the account is switched off
  // (when a page asked for it).
  std::chrono::milliseconds unregDelay{std::chrono::seconds(3)};
  // The pool requests and event forwarders run on; the shared one when null.
  base::Executor* executor = nullptr;
  // The embedded files by name ("index.html", "sdk/sip-phone-sdk.js"); none
  // yet means every console and SDK path answers 404.
  std::function<std::optional<std::string>(const std::string&)> assets;
  // Told of an origin refused on "/ws" or "/api/*" for a local client, that
  // has the listed form and that the user has not refused (on an I/O
  // thread; it must not block) → true when the user is being asked about
  // it; a remote client's refusal is only logged. The desktop GUI asks and
  // answers with AllowOrigin or RefuseOrigin. A page's refusal on
  // "/api/status" says which ("X-Origin-Question": "asking", "refused" or
  // "none").
  std::function<bool(const std::string&)> onRefusedOrigin;
  // Told when a page's reading stops at its request limit (true) and when it
  // goes on (false); on an I/O thread, it must not block.
  std::function<void(bool)> onReadPause;
  // This instance's own name ("instanceId" of "/api/status", with the
  // slot), so that a page can tell it from another slot or another user's
  // program on its port; empty names none.
  std::string instanceID;
};

// What a request may do, decided from its addresses and headers.
struct AdmissionInput {
  std::string remote;  // "host:port" of the client, "[v6]:port"
  std::string host;    // Host header
  std::string origin;  // Origin header, empty when absent
  std::string target;  // request target with query
  int port = 0;        // the port the server listens on
  bool allowRemote = false;
  // A loopback client whose socket belongs to another user, or to no
  // program any more: a remote client.
  bool otherUser = false;
  // This machine's addresses; while remote access is on, a Host naming
  // neither one of them nor localhost makes the client a remote one.
  std::vector<std::string> machineAddresses;
};
struct Admission {
  int status = 0;             // 0 admitted, else 403
  std::string allowOrigin;    // origin to echo, empty for none
  std::string refusedOrigin;  // set when the Origin caused the refusal
  // A program of this user on this machine (see the access rules above).
  bool local = false;
  // The request carries an Origin that is not the server's own: a page
  // admitted through `allowedOrigins`.
  bool foreignOrigin = false;
  // The refused origin may be put to the user (a local client's).
  bool mayAsk = false;
};
Admission Admit(const AdmissionInput& in, const Access& access);

// True for 127.x.x.x (also IPv4-mapped) and ::1; host names never count.
bool isLoopback(const std::string& address);

// A Host header ("name[:port]", "[v6][:port]") naming localhost, a loopback
// address or one of `addresses`; also an empty one.
bool hostIsOwn(const std::string& host, const std::vector<std::string>& addresses);

// The framing and source rules every HTTP answer carries, for a request
// naming `host` ("name:port", its Host header): header -> value.
std::vector<std::pair<std::string, std::string>> pageRules(const std::string& host);

// An origin as `ws.allowedOrigins` stores it: "http(s)://host[:port]" in
// lower case without a trailing "/"; nullopt for anything else (a path, a
// query, user information, another scheme, a port out of range).
std::optional<std::string> normalOrigin(const std::string& origin);

// "application/javascript; charset=utf-8" and so on by the name's ending.
std::string contentTypeOf(const std::string& name);

// The console page table: URL path -> embedded file name.
std::optional<std::string> consolePath(const std::string& path);

// First port from start..start+99 that can be bound on 127.0.0.1 (0.0.0.0
// with remote access); start when none can.
int FindFreeWSPort(int start, bool allowRemote);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(core::App& app, Access access, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port and serves until ctx ends (graceful stop of HTTP
  // requests within 3 s; WebSocket sessions go on until the server is
  // destroyed or closes them) or serving fails.
  base::Status ListenAndServe(const base::ContextPtr& ctx, int port, bool allowRemote);

  int Port() const { return port_.load(); }
  bool remoteAllowed() const { return allowRemote_.load(); }

  // Closes every open page with code 4409 and the reason ("restart",
  // "update"); waits at most 800 ms.
  void CloseAllWithReason(const std::string& reason);

  void SetAccess(Access access);
  Access CurrentAccess() const;
  // Saves `ws.allowedOrigins` through the App and admits the stored list at
  // once → that list, or the App's error (nothing changes then).
  base::Result<std::vector<std::string>> SaveAllowedOrigins(const std::vector<std::string>& origins);
  // Adds one origin to the saved list (the desktop's "allow" answer).
  base::Status AllowOrigin(const std::string& origin);
  // The desktop's "refuse" answer: the origin is not offered to the desktop
  // again (while the program runs) until the saved list admits it.
  void RefuseOrigin(const std::string& origin);
  bool RefusedByUser(const std::string& origin) const;

  // Number of running WebSocket sessions.
  std::size_t ConnCount() const;

  // ---- for the sessions and handlers ----
  core::App& app() { return app_; }
  const Options& options() const { return opts_; }
  // Connection numbers come from the video hub's counter, from 1.
  std::uint64_t nextConnID();
  void addConn(const std::shared_ptr<Session>& s);
  void removeConn(const std::shared_ptr<Session>& s);
  // Runs fn on a task owned by the server; false when refused (the server
  // is closing or the executor is full).
  bool spawn(std::function<void(std::stop_token)> fn);
  // The same, once `delay` has passed.
  bool spawnAfter(std::chrono::milliseconds delay, std::function<void(std::stop_token)> fn);
  // The unregister-on-disconnect guard and the device-list cache.
  UnregGuard& unregGuard() { return *unreg_; }
  EnumCache& enumCache() { return *enum_; }
  // The video hub (an extra receiver of the App's frames while the server lives).
  videoHub& videos() { return *videos_; }

  struct Impl;  // the I/O threads, listener and HTTP connections

 private:

  core::App& app_;
  Options opts_;
  mutable std::mutex accessMu_;
  Access access_;
  std::set<std::string> refusedByUser_;  // normalised origins the user refused
  std::mutex originsMu_;  // one change of the saved origins at a time
  base::Result<std::vector<std::string>> storeOrigins(const std::vector<std::string>& origins);
  std::atomic<std::int64_t> port_{0};
  std::atomic<bool> allowRemote_{false};

  mutable std::mutex connMu_;  // guards conns_
  std::set<std::shared_ptr<Session>> conns_;

  std::mutex taskMu_;  // guards closed_
  bool closed_ = false;
  // Request, greeting and forwarder tasks; reset (joined) at destruction.
  std::unique_ptr<base::TaskGroup> tasks_;
  std::unique_ptr<UnregGuard> unreg_;
  std::unique_ptr<EnumCache> enum_;
  std::shared_ptr<videoHub> videos_;

  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Server> New(core::App& app, Access access = {}, Options opts = {});

}  // namespace wsapi
