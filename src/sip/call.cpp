// What every call path shares: call identifiers, the SRTP policy, dial
// targets, Call-Info, the dialog caches, call lookup and the engine's
// attachment to the sound devices.

#include <cctype>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "config/normalize.h"
#include "core/errors.h"
#include "logx/log.h"
#include "media/sdp.h"
#include "media/video_offer.h"
#include "sip/phone.h"
#include "sipstack/text.h"

namespace sip {

namespace {

// The host a URI without one gets: the account's domain, else its server.
std::string uriHostOf(const config::Account& acc) {
  std::string d = config::NormalizeDomain(acc.Domain);
  return d.empty() ? config::TrimSpace(acc.Server) : d;
}

std::string bareHost(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

std::string newCallID() {
  std::random_device rd;
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

media::SRTPPolicy srtpPolicyOf(const config::Account& acc) {
  std::string w = config::NormalizeSRTP(acc.SRTP);
  if (w == "off") return media::SRTPPolicy::Off;
  if (w == "required") return media::SRTPPolicy::Required;
  if (w == "preferred") return media::SRTPPolicy::Preferred;
  return media::SRTPPolicy::Supported;
}

bool dialTextUsable(std::string_view text) {
  // White space, and what a peer that pastes the number back into a header
  // would read as the end of an angle-bracketed URI or of a quoted name, or
  // where it would cut the text (NUL). Every other byte goes out escaped
  // wherever a user part needs it.
  return text.find_first_of(std::string_view(" \t\r\n<>\"\0", 8)) == std::string_view::npos;
}

base::Result<sipstack::Uri> parseTarget(const std::string& target, const config::Account& acc) {
  std::string l = base::AsciiLower(target);
  if (l.starts_with("sip:") || l.starts_with("sips:")) {
    // The scheme is matched without case; the parser wants it in lower case.
    std::size_t colon = target.find(':');
    std::string text = l.substr(0, colon) + target.substr(colon);
    auto u = sipstack::Uri::Parse(text);
    if (!u) return base::Fail(base::Wrapf(u.error(), "目标 URI 非法: {}", u.error().Message()));
    if (u->host.empty()) u->host = bareHost(uriHostOf(acc));
    return *u;
  }
  if (!dialTextUsable(target)) return base::Fail(core::ErrBadNumber());
  sipstack::Uri u;
  u.user = target;
  std::string domain = config::NormalizeDomain(acc.Domain);
  if (!domain.empty()) {
    u.host = bareHost(domain);
  } else {
    u.host = bareHost(config::TrimSpace(acc.Server));
    if (acc.Port > 0 && acc.Port < 65536) u.port = static_cast<std::uint16_t>(acc.Port);
  }
  return u;
}

std::map<std::string, std::string> callInfoParams(const sipstack::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& value : req.CallInfos()) {
    std::string_view v = value;
    if (auto gt = v.find('>'); gt != std::string_view::npos) v = v.substr(gt + 1);
    std::size_t pos = 0;
    while (pos <= v.size()) {
      std::size_t semi = v.find(';', pos);
      std::string piece(
          sipstack::text::Trim(v.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos)));
      pos = semi == std::string_view::npos ? v.size() + 1 : semi + 1;
      auto eq = piece.find('=');
      if (eq == std::string::npos) continue;
      std::string name = base::AsciiLower(sipstack::text::Trim(piece.substr(0, eq)));
      std::string val(sipstack::text::Trim(piece.substr(eq + 1)));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      // a value with a malformed escape is kept as written
      if (auto dec = base::PercentDecode(val, base::Plus::kSpace)) val = *dec;
      out.emplace(name, val);  // the first occurrence wins
    }
  }
  return out;
}

int parseAnswerAfter(const sipstack::Request& req) {
  auto params = callInfoParams(req);
  auto it = params.find("answer-after");
  if (it == params.end()) return -1;
  const std::string& t = it->second;
  if (t.empty() || t.size() > 9) return -1;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::pair<std::string, std::string> parseCallInfo(const sipstack::Request& req) {
  auto params = callInfoParams(req);
  std::pair<std::string, std::string> out;
  if (auto it = params.find("display-name"); it != params.end()) out.first = it->second;
  if (auto it = params.find("call-type"); it != params.end()) out.second = it->second;
  return out;
}

std::string callInfoEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string buildCallInfo(const std::string& user, const std::string& host, const std::string& displayName,
                          const std::string& callType) {
  // The user part is escaped as in the Request-URI, so a dialled ';' or '>'
  // stays inside the URI and adds no parameter to the header.
  sipstack::Uri uri;
  uri.user = user;
  uri.host = host;
  std::string out = "<" + uri.String() + ">";
  if (!displayName.empty()) out += ";display-name=" + callInfoEscape(displayName);
  if (!callType.empty()) out += ";call-type=" + callType;
  return out;
}

std::string statusText(int code) {
  switch (code) {
    case 180: return "Ringing";
    case 486: return "Busy Here";
    case 488: return "Not Acceptable Here";
    case 500: return "Server Internal Error";
    case 603: return "Decline";
    default: return "OK";
  }
}

std::string mediaWarning(const base::Error& err, const std::string& host) {
  const bool noAudio = base::Is(err, media::ErrMediaKindMissing());
  const std::string agent = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{} {} \"{}\"", noAudio ? 304 : 305, agent,
                     noAudio ? "Media type not available" : "Incompatible media format");
}

std::string mirrorDirection(std::string_view dir) {
  if (dir == "recvonly") return "sendonly";
  if (dir == "sendonly") return "recvonly";
  if (dir == "inactive") return "inactive";
  return "sendrecv";
}

std::string videoAnswerDirection(std::string_view offerDir, bool cameraSends) {
  if (offerDir == "inactive") return "inactive";
  if (offerDir == "recvonly") return cameraSends ? "sendonly" : "inactive";
  if (offerDir == "sendonly") return "recvonly";
  return cameraSends ? "sendrecv" : "recvonly";
}

std::string withAudioDirection(const std::string& sdp, std::string_view dir) {
  // Walk the lines; inside the audio section replace (or add) the direction.
  std::string out;
  bool inAudio = false, written = false;
  std::size_t pos = 0;
  auto flushMissing = [&] {
    if (inAudio && !written) out += "a=" + std::string(dir) + "\r\n";
  };
  while (pos < sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      flushMissing();
      inAudio = line.starts_with("m=audio");
      written = false;
    } else if (inAudio && (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" ||
                           line == "a=inactive")) {
      line = "a=" + std::string(dir);
      written = true;
    }
    out += line + "\r\n";
  }
  flushMissing();
  return out;
}

std::string placeVideoSection(const std::string& sdp, const std::string& refused, bool first) {
  std::string out = sdp;
  if (!refused.empty()) {
    auto audio = out.find("m=audio");
    if (first && audio != std::string::npos)
      out.insert(audio, refused);
    else
      out += refused;
    return out;
  }
  if (!first) return out;
  auto video = out.find("m=video");
  auto audio = out.find("m=audio");
  if (video == std::string::npos || audio == std::string::npos || video < audio) return out;
  auto end = out.find("\nm=", video);
  end = end == std::string::npos ? out.size() : end + 1;
  std::string section = out.substr(video, end - video);
  out.erase(video, end - video);
  out.insert(audio, section);
  return out;
}

std::string refusedOwnVideo() {
  std::string out = "m=video 0 RTP/AVP";
  for (const auto& c : media::VideoCodecTable()) out += fmt::format(" {}", c.PT);
  return out + "\r\n";
}

// ---------------------------------------------------------------------------

void Phone::ensureDialogCaches(const config::Account& acc) {
  sipstack::NameAddr contact;
  contact.uri = contactFor(acc);
  std::string key = contact.String();
  std::lock_guard l(mu_);
  if (key == dialogKey_ && dcc_ && dsc_) return;
  // A call keeps the dialogs it was made in; the new Contact waits for the
  // next call.
  if (!dialogKey_.empty() && !calls_.empty()) return;
  dcc_ = sipstack::DialogClientCache::New(client_, contact);
  dsc_ = sipstack::DialogServerCache::New(client_, contact);
  dialogKey_ = key;
}

std::shared_ptr<sipstack::DialogClientCache> Phone::dialogClient() {
  std::lock_guard l(mu_);
  return dcc_;
}

std::shared_ptr<sipstack::DialogServerCache> Phone::dialogServer() {
  std::lock_guard l(mu_);
  return dsc_;
}

Phone::callPtr Phone::getCall(const std::string& callId) {
  std::lock_guard l(mu_);
  auto it = calls_.find(callId);
  return it == calls_.end() ? nullptr : it->second;
}

base::Result<std::pair<Phone::callPtr, std::shared_ptr<media::Engine>>> Phone::callEngine(const std::string& callId) {
  std::lock_guard l(mu_);
  auto it = calls_.find(callId);
  if (it == calls_.end() || !it->second->engine) return base::Fail(core::ErrCallNotFound());
  return std::make_pair(it->second, it->second->engine);
}

void Phone::attachMedia(const callPtr& call) {
  std::shared_ptr<media::Engine> engine;
  {
    std::lock_guard l(mu_);
    engine = call->engine;
  }
  if (!engine) return;
  std::lock_guard m(call->mediaMu);
  // A call that already ended keeps its engine closed and off the devices.
  if (call->mediaEnded) return;
  if (audio_) {
    audio_->AttachEngine(engine);
    call->attached = true;
  }
}

void Phone::logMediaEncryption(const callPtr& call) {
  std::shared_ptr<media::Engine> engine;
  std::string policy;
  {
    std::lock_guard l(mu_);
    engine = call->engine;
  }
  policy = config::NormalizeSRTP(reg_->Account().SRTP);
  if (engine && engine->SRTPActive())
    logx::Info("本次通话媒体已加密（SRTP）", {{"callId", call->id}, {"套件", engine->SRTPSuite()}});
  else
    logx::Info("本次通话媒体为明文 RTP（未加密）", {{"callId", call->id}, {"媒体加密策略", policy}});
}

void Phone::handleAck(const sipstack::Request& req, const std::shared_ptr<sipstack::ServerTransaction>& confirmed) {
  // The ACK of an incoming call's 2xx confirms its dialog; the ACK of our
  // 2xx to a peer's re-INVITE, in a dialog of either side, is matched by the
  // stack to that INVITE's transaction (`confirmed`).
  auto dsc = dialogServer();
  if (!dsc) {
    if (!confirmed) logx::Warn("ACK 到达但 dialog 缓存未初始化");
    return;
  }
  if (auto st = dsc->ReadAck(req); !st && !confirmed) logx::Warn("ACK 匹配失败", {{"err", st.error()}});
}

}  // namespace sip
