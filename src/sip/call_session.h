#pragma once
// The per-call record of the Phone and the small text helpers of the call
// code (Call-Info, dial targets, SDP directions, reason phrases). Private to
// the sip library and its tests; included by phone.h after the Phone class.
//
// Which thread touches what:
//  - id, dir, remote, remoteName, ctx and cancel are set before the record
//    enters the calls table and never change afterwards;
//  - engine, dialogC and dialogS are written and read under the Phone's mu_
//    (an incoming call gets its dialog and engine after it entered the
//    table); readers copy the pointer and use it after releasing mu_;
//  - established and answered are atomics; mediaStarted and offer belong to
//    the one task that sets the call up (the outgoing flow, or the INVITE
//    handler before it hands over to the answer task);
//  - mediaMu orders attaching the engine to the sound devices against the
//    end of the call, so a late attach never revives a closed engine;
//  - video and videoReady are guarded by videoMu (leaf lock); the engine is
//    copied out and used without it, and stays usable after its Close;
//  - the call's hold and resume exchanges run one at a time on its hold
//    lane (a strand of the Phone's, see Phone::holdLanes_).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "media/engine.h"
#include "media/sdp.h"
#include "media/srtp_policy.h"
#include "sipstack/dialog.h"
#include "sipstack/message.h"
#include "sipstack/uri.h"

namespace sip {

struct Phone::callSession {
  std::string id;          // random version-4 UUID; the App's call identifier
  std::string dir;         // "outgoing" or "incoming"
  std::string remote;      // user part of the peer's URI
  std::string remoteName;  // incoming: From display name as received

  std::shared_ptr<media::Engine> engine;                   // guarded by Phone::mu_
  std::shared_ptr<sipstack::DialogClientSession> dialogC;  // guarded by Phone::mu_
  std::shared_ptr<sipstack::DialogServerSession> dialogS;  // guarded by Phone::mu_

  base::ContextPtr ctx;
  base::CancelFunc cancel;

  std::atomic<bool> established{false};
  // Incoming: an answer has been started; a call is answered at most once.
  std::atomic<bool> answered{false};
  // A BYE has gone out (or is going): the hang-up and the outgoing flow may
  // both want to end a 2xx that crossed the hang-up.
  std::atomic<bool> byeSent{false};
  bool mediaStarted = false;           // outgoing flow only
  std::optional<media::Offer> offer;   // incoming: the INVITE's parsed SDP
  // Whether the call sends local video: for an outgoing video call, the
  // camera was usable when dialling; for an answered incoming call, it was
  // answered with video and the camera was usable.
  bool videoSend = false;
  // Outgoing: the INVITE offered video; later offers keep a video section.
  bool videoOffered = false;
  // Outgoing: what the INVITE is made of, set before the flow starts, so
  // that the flow can send it through another registrar.
  std::string dialled;
  std::string inviteOffer;
  std::string inviteName;

  // The call's video engine (none for an audio call, or once video was
  // dropped: a call never gets video back) and whether startVideo ran.
  std::mutex videoMu;
  std::shared_ptr<video::VideoEngine> video;  // guarded by videoMu
  bool videoReady = false;                    // guarded by videoMu

  std::mutex mediaMu;
  bool mediaEnded = false;  // guarded by mediaMu: the engine was released
  bool attached = false;    // guarded by mediaMu: the sound devices feed the engine
};

// Installs fn (none: no frames) as the engine's frame sink.
void setVideoFrameSink(video::VideoEngine& engine, Phone::videoFrameFn fn);

// Random version-4 UUID in its canonical text form.
std::string newCallID();

// The media engines' SRTP policy for an account's srtp word.
media::SRTPPolicy srtpPolicyOf(const config::Account& acc);

// Whether a dialled number (not a "sip:" URI) can be a user part: no white
// space, '<', '>', '"' or NUL.
bool dialTextUsable(std::string_view text);

// A dialled string as a SIP URI: a "sip:"/"sips:" URI (any case) is parsed,
// and gets the account's host when it has none; anything else is a user
// part at the account's domain, or at its server and port (white space,
// '<', '>', '"' and NUL refused). Errors: "目标 URI 非法: ...",
// "号码包含非法字符".
base::Result<sipstack::Uri> parseTarget(const std::string& target, const config::Account& acc);

// Call-Info of one request: lower-case parameter name to decoded value,
// over every Call-Info header, the first occurrence of a name winning.
std::map<std::string, std::string> callInfoParams(const sipstack::Request& req);
// The answer-after parameter as a whole number; -1 when absent, not a
// number or negative.
int parseAnswerAfter(const sipstack::Request& req);
// display-name and call-type of the Call-Info parameters.
std::pair<std::string, std::string> parseCallInfo(const sipstack::Request& req);
// "<sip:user@host>;display-name=..;call-type=.." with the user part escaped
// as in a URI and the name as callInfoEscape does.
std::string buildCallInfo(const std::string& user, const std::string& host, const std::string& displayName,
                          const std::string& callType);
// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper case).
std::string callInfoEscape(std::string_view text);

// Reason phrase of a final response sent by Reject.
std::string statusText(int code);
// The Warning header value of a 488 to an offer the phone cannot meet
// (RFC 3261 §20.43): 304 when the offer has no audio section to take, 305
// when it names no codec of the phone's; `host` is the phone's own.
std::string mediaWarning(const base::Error& err, const std::string& host);
// The direction that answers a peer's direction.
std::string mirrorDirection(std::string_view dir);
// Video direction of an answer: from the offer's video direction and
// whether the camera sends.
std::string videoAnswerDirection(std::string_view offerDir, bool cameraSends);
// Replaces the direction attribute of the audio section of an SDP text.
std::string withAudioDirection(const std::string& sdp, std::string_view dir);
// An SDP text with its video section placed before the audio section
// (first) or left after it; with `refused` (a section's text) that section
// is put in instead of moving the text's own.
std::string placeVideoSection(const std::string& sdp, const std::string& refused, bool first);
// The phone's own video section refused: port 0 with the table's payload types.
std::string refusedOwnVideo();

}  // namespace sip
