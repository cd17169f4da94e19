#pragma once
// The call-centre control channel: out-of-dialog NOTIFY requests with JSON
// bodies between the phone and the registrar it is registered with.
//
//   phone -> server   RAVU_HEARTBEAT (SendHeartbeat), RAVU_ACTION (SendCTICommand)
//   server -> phone   RAVU_RESULT, RAVU_EVENT_<name>, RAVU_CALL_PANEL_UPDATED,
//                     RAVU_CONFERENCE_PANEL_UPDATED, RAVU_UNSUPPORTED,
//                     RAVU_DIAL, RAVU_ANSWER, RAVU_HANGUP, RAVU_SET_AUTOANSWER,
//                     RAVU_UNREGISTER
//
// The Phone owns one ControlChannel and reaches it from three places: the
// two Telephony operations, and the NOTIFY handler, which hands every
// NOTIFY to Receive. The channel reads what it needs
// of the Phone (account, registrars, answering registrar addresses, the
// registrar choice, the client) through the hooks of ControlEnv, so it
// takes none of the Phone's locks itself.
//
// Threads and locks: ctiMu_ guards the action slot and both counters; it is
// a leaf lock, held only for a few reads and writes, never while sending,
// waiting, resolving or calling a hook or the sink; noticeMu_ guards the
// queue of received NOTIFYs, also a leaf. Received NOTIFYs are handled one
// at a time on the channel's notice strand, in the order they came, and
// their reports to the EventSink run there too: the server sends a panel
// after the answer to the result before it, and the App must hear them in
// that order. Every other report (an action's local failure or time-out)
// runs on a task of its own (ControlEnv::spawn). Neither is the stack's
// thread, so the App may call back into the Phone from a report. Each sent action starts one timer on
// the executor that gives the action its "TIMEOUT" result when the server
// stays silent; those timers belong to the channel's task group and are
// cancelled when it closes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "sipstack/message.h"
#include "sipstack/ua.h"

namespace sip {

// What the sender check needs: the addresses that answered a REGISTER with
// 200 in the current registration (host -> registrar key) and the
// registrar list of the current registration.
struct ControlSenders {
  std::map<std::string, std::string> peers;
  std::vector<config::Account> registrars;
};

struct ControlEnv {
  std::shared_ptr<core::EventSink> sink;
  // "zuro-dad-eroza v..." for the User-Agent header.
  std::string userAgent;
  // The stack's client that sends every request.
  std::function<std::shared_ptr<sipstack::Client>()> client;
  // A registered registrar (the same choice as for calls); none while no
  // registrar is registered.
  std::function<std::optional<config::Account>()> registrar;
  // The agent's extension: the current account's user ("" without account).
  std::function<std::string()> extension;
  std::function<ControlSenders()> senders;
  // Runs a report on a task. Without it the channel runs reports on tasks
  // of its own, joined when it closes.
  std::function<void(std::function<void()>)> spawn;
  // Every address of a registrar's server name ("" list is no error).
  // Without it the system resolver is asked; a literal address gives itself.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolve;
  // How long an action waits for its RAVU_RESULT, and a heartbeat for the
  // final answer of its NOTIFY.
  std::chrono::milliseconds resultWait{2000};
  std::chrono::milliseconds responseWait{5000};
};

class ControlChannel {
 public:
  explicit ControlChannel(ControlEnv env);
  // Closes without a time bound.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Sends RAVU_ACTION {seq, extension, action, ...params} once, without
  // waiting for an answer, and gives the action's sequence text. Exactly one
  // OnCTIResult with that seq follows: the server's RAVU_RESULT, or a local
  // failure ("ENCODE", "SEND", "TIMEOUT"). core::ErrCTIBusy, with nothing
  // sent, while another action waits for its result.
  base::Result<std::string> SendCTICommand(const std::string& action, const nlohmann::json& params);

  // Sends RAVU_HEARTBEAT and waits (at most responseWait) for the final
  // answer: ok for 200, core::ErrCTIUnsupported for any other final status,
  // the sending or waiting error otherwise.
  base::Status SendHeartbeat(const std::string& agentMode, bool busy, const std::string& displayName,
                             const std::string& status, bool isWork, bool leave, std::chrono::nanoseconds expires);

  // A received NOTIFY, already answered 200: checks the sender and hands
  // what it carries to the sink. Malformed bodies are logged and dropped.
  void HandleNotify(const sipstack::Request& req);

  // A NOTIFY as it arrives: queued behind those received before it, then
  // answered through `answer` (200; 503 when kMaxQueuedNotices wait
  // already or the channel is closed, and then dropped), then handled as
  // HandleNotify does on the notice strand, its reports run there as well.
  // Nothing of it is looked at before its answer.
  void Receive(const sipstack::Request& req, const std::function<void(int status)>& answer);
  static constexpr std::size_t kMaxQueuedNotices = 256;

  // Whether `source` ("host:port", "[v6]:port" or a bare host) is a
  // registrar of the current registration: a host that answered a REGISTER
  // with 200, or, before any did, an address of a registrar's server name.
  // May block on name resolution until a REGISTER has been answered. Also
  // the test for requests that only the call-centre server may make.
  bool FromServer(const std::string& source);

  // Cancels the actions' waits without reports, ends the NOTIFYs in flight
  // and waits up to `timeout` for the tasks it owns and the notice being
  // handled; true when none is left. Later actions get no "TIMEOUT" result,
  // own reports are dropped and received NOTIFYs not yet handled too.
  bool Close(std::chrono::milliseconds timeout);

 private:
  friend struct PhoneTestPeer;
  struct sent {
    std::shared_ptr<sipstack::ClientTransaction> tx;
    base::ContextPtr ctx;
    base::CancelFunc cancel;
  };
  base::Result<sent> startCTINotify(const std::string& event, const std::string& body);
  base::Status sendCTINotify(const std::string& event, const std::string& body);
  base::Result<int> sendCTINotifyWait(const std::string& event, const std::string& body);
  // `here`: run the report on the calling thread (the notice strand).
  void deliverCTIResult(core::CTIResult result, bool here = false);
  void handleCTIResult(const std::string& body, bool here);
  void handleNotify(const sipstack::Request& req, bool here);
  void nextNotice();
  void report(std::function<void()> fn, bool here = false);
  void ownTask(std::function<void()> fn);

  const ControlEnv env_;
  // Ends with the channel; the waiting tasks watch it.
  base::ContextPtr life_;
  base::CancelFunc endLife_;

  std::mutex ctiMu_;
  std::uint64_t ctiNextSeq_ = 0;       // guarded by ctiMu_
  bool ctiInFlight_ = false;           // guarded by ctiMu_
  std::string ctiInFlightSeq_;         // guarded by ctiMu_
  std::uint64_t ctiHeartbeatSeq_ = 0;  // guarded by ctiMu_

  std::mutex noticeMu_;
  std::deque<sipstack::Request> notices_;  // guarded by noticeMu_
  bool noticesClosed_ = false;              // guarded by noticeMu_

  // The "TIMEOUT" timers and the reports without ControlEnv::spawn, and the
  // received NOTIFYs one at a time. Last: gone (their jobs waited for)
  // before anything they use.
  base::TaskGroup tasks_{"sip control channel"};
  base::Strand noticeLane_{"sip control notices"};
};

namespace detail {
// The name of a RAVU_EVENT_<name> value (cut at ";", trimmed, compared
// without case) in lower case; "" for any other value and for a bare
// "RAVU_EVENT_".
std::string parseRAVUEventName(std::string_view value);
// The host of a source address without port and brackets; a text that does
// not split is taken whole.
std::string sourceHost(const std::string& source);
// A received event, panel or notice body: the JSON object, or an empty
// object when the body is blank, not JSON, no object or nested deeper than
// base::kMaxJSONNesting.
nlohmann::json decodeBodyMap(std::string_view body);
// A RAVU_RESULT body. seq and code take a string as it is and a number as
// its literal text (17 -> "17", 1.5e3 -> "1.5e3"); anything else is "".
// Fails for a body that is not JSON (or nests deeper than the limit), not
// an object (null aside), or has success, message or action of another type.
base::Result<core::CTIResult> decodeResult(std::string_view body);
// The RAVU_HEARTBEAT and RAVU_ACTION bodies (keys in ascending order when
// written); dump() throws for text that is no UTF-8.
nlohmann::json heartbeatBody(const std::string& seq, const std::string& extension, std::chrono::nanoseconds expires,
                             const std::string& agentMode, bool busy, bool isWork, bool leave,
                             const std::string& displayName, const std::string& status);
nlohmann::json actionBody(const std::string& seq, const std::string& extension, const std::string& action,
                          const nlohmann::json& params);
// The request the channel sends for `event` to registrar `r` (before the
// stack completes it), and its next hop.
sipstack::Request controlRequest(const config::Account& r, const std::string& event, const std::string& body,
                                 const std::string& userAgent);
std::string controlDestination(const config::Account& r);
}  // namespace detail

}  // namespace sip
