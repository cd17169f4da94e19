#include "media/offer.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/log.h"
#include "media/rtp_socket.h"
#include "media/srtp.h"

namespace media {

namespace {

sdpCodec telephoneEvent(std::uint8_t pt, int rate) { return sdpCodec{pt, "telephone-event", rate, 0, "0-16"}; }

// Telephone events go in the RTP clock of the audio they accompany
// (RFC 4733 §2.1): an offer carries them under 101 at 8000 Hz, the clock of
// G.711 and G.722, and under the next free numbers at every other clock
// rate offered (48000 Hz beside Opus).
std::vector<sdpCodec> offerEvents(const std::vector<codecPT>& items) {
  std::vector<sdpCodec> out{telephoneEvent(kDTMFSendPT, 8000)};
  int next = kDTMFSendPT + 1;
  auto used = [&](int pt) {
    return std::any_of(items.begin(), items.end(), [&](const codecPT& it) { return it.pt == pt; });
  };
  for (const auto& it : items) {
    const int rate = it.c->ClockRate();
    if (std::any_of(out.begin(), out.end(), [&](const sdpCodec& e) { return e.ClockRate == rate; })) continue;
    while (next < 128 && used(next)) ++next;
    if (next >= 128) break;
    out.push_back(telephoneEvent(static_cast<std::uint8_t>(next++), rate));
  }
  return out;
}

}  // namespace

std::string ptListString(const std::vector<std::uint8_t>& pts) {
  std::string out;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(pts[i]);
  }
  return out;
}

std::shared_ptr<Codec> localCodecFor(const MediaInfo& mi, std::uint8_t pt, const std::vector<codecPT>& local) {
  // A format with an rtpmap line is known by its encoding name; a static
  // payload type may come without one and then names its codec by number.
  const bool mapped = mi.Rtpmap.contains(pt);
  for (const auto& l : local) {
    if (mapped ? base::AsciiIEquals(mi.EncodingOf(pt), l.c->Name()) : (pt < 96 && pt == l.c->PayloadType())) return l.c;
  }
  return nullptr;
}

std::optional<codecPT> matchAudioCodec(const MediaInfo& mi, const std::vector<codecPT>& local) {
  for (const auto& l : local) {
    for (std::uint8_t pt : mi.PTs) {
      if (localCodecFor(mi, pt, {l})) return codecPT{l.c, pt};
    }
  }
  return std::nullopt;
}

std::vector<codecPT> answerCodecs(const MediaInfo& mi, const std::vector<codecPT>& local) {
  std::vector<codecPT> out;
  for (std::uint8_t pt : mi.PTs) {
    if (auto c = localCodecFor(mi, pt, local)) out.push_back({c, pt});
  }
  return out;
}

std::vector<eventFormat> telephoneEvents(const MediaInfo& mi) {
  std::vector<eventFormat> out;
  for (std::uint8_t pt : mi.PTs) {
    auto it = mi.Rtpmap.find(pt);
    if (it == mi.Rtpmap.end() || !mi.EncodingMatches(pt, "telephone-event")) continue;
    std::string_view v = it->second;
    int rate = 8000;
    if (auto slash = v.find('/'); slash != std::string_view::npos) {
      std::string_view r = v.substr(slash + 1);
      r = r.substr(0, r.find('/'));
      int parsed = 0;
      auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), parsed);
      if (ec == std::errc() && end == r.data() + r.size() && parsed > 0) rate = parsed;
    }
    out.push_back({pt, rate});
  }
  return out;
}

base::Result<negotiatedMedia> negotiateMedia(const sdpSessionDesc& sd, const std::vector<codecPT>& local,
                                             bool isAnswer) {
  auto mi = mediaInfoOf(sd, "audio");
  if (!mi) return base::Fail(mi.error());
  if (mi->Rejected) return base::Fail(base::Errorf("对端拒绝了{}媒体", "音频"));
  negotiatedMedia out;
  if (isAnswer) {
    out.received = answerCodecs(*mi, local);
    if (!out.received.empty()) out.item = out.received.front();
  } else if (auto item = matchAudioCodec(*mi, local)) {
    out.item = *item;
    out.received = {*item};
  }
  if (!out.item.c) return base::Fail(base::Errorf("无共同编解码器（对端支持: {}）", ptListString(mi->PTs)));
  // A section that is not rejected always has an address (mediaInfoOf).
  out.remote = *mi->Addr;
  out.rtcpPort = mi->RTCPPort;
  out.info = std::move(*mi);
  return out;
}

// ---- Engine: sections -----------------------------------------------------

std::vector<codecPT> Engine::allCodecItems() const {
  std::vector<codecPT> out;
  out.reserve(table.size());
  for (const auto& c : table) out.push_back({c, c->PayloadType()});
  return out;
}

codecPT Engine::itemForPT(std::uint8_t pt) {
  if (pt == activePT.load()) return {Codec(), pt};
  logx::Warn("SDP answer 的音频 PT 与协商结果不一致（按静态号兜底）", {{"pt", pt}, {"activePT", activePT.load()}});
  for (const auto& c : table) {
    if (c->PayloadType() == pt) return {c, pt};
  }
  return {table.front(), pt};
}

sdpSection Engine::audioSection(std::string_view dir, const std::vector<codecPT>& items, bool offer) {
  sdpSection s;
  s.Kind = "audio";
  s.Port = localPort;
  s.RTCPPort = localPort + 1;
  for (const auto& it : items) s.Codecs.push_back({it.pt, it.c->Name(), it.c->ClockRate(), it.c->Channels(), {}});
  if (offer) {
    // Only a phone that refuses plain media offers the secure profile:
    // peers without SRTP refuse an RTP/SAVP offer outright, while they
    // ignore crypto lines on RTP/AVP.
    if (requiresSRTP(static_cast<SRTPPolicy>(srtpPolicy.load()))) s.Proto = "RTP/SAVP";
    auto events = offerEvents(items);
    s.Codecs.insert(s.Codecs.end(), events.begin(), events.end());
  } else {
    std::lock_guard lk(answerMu);
    if (answerSecure) s.Proto = "RTP/SAVP";
    s.Codecs.push_back(answerEvent);
  }
  if (crypto) s.Crypto = offer ? crypto->offerLines() : crypto->answerLines();
  s.Dir = std::string(dir);
  return s;
}

std::string Engine::SDPOffer() { return SDPOfferWithDirection("sendrecv"); }

std::string Engine::SDPOfferWithDirection(std::string_view dir) {
  return buildSDP(ssrc, sdpIPForSDP(), {audioSection(dir, allCodecItems(), true)});
}

base::Result<std::string> Engine::SDPAnswer(std::string_view offer) { return SDPAnswerWithDirection(offer, "sendrecv"); }

std::string Engine::SDPNegotiatedAnswer() {
  codecPT item{Codec(), PayloadType()};
  return buildSDP(ssrc, sdpIPForSDP(), {audioSection("sendrecv", {item}, false)});
}

// Steps shared by answering an offer and applying an answer: negotiate,
// store the codec and payload types, adapt to the codec, apply the crypto
// lines, set the remote address and punch a hole.
base::Status Engine::applyNegotiation(std::string_view sdp, bool isOffer) {
  auto sd = parseSessionDescription(sdp);
  if (!sd) return base::Fail(base::Wrapf(sd.error(), "SDP 解析失败: {}", sd.error().Message()));
  auto neg = negotiateMedia(*sd, allCodecItems(), !isOffer);
  if (!neg) return base::Fail(neg.error());
  {
    std::unique_lock lk(codecMu);
    codec = neg->item.c;
  }
  activePT = neg->item.pt;
  rxCodecs.store(std::make_shared<const std::vector<codecPT>>(std::move(neg->received)));
  applyTelephoneEvents(neg->info, neg->item.c->ClockRate(), isOffer);
  applyNegotiatedCodec(neg->item.c);
  if (crypto) {
    auto st = isOffer ? crypto->applyRemoteOffer(neg->info.Crypto) : crypto->applyRemoteAnswer(neg->info.Crypto);
    if (!st) return st;
  }
  if (isOffer) {
    // An offer of the secure profile cannot be answered with plain media:
    // the peer would refuse the answer. It gets 488 like any other offer
    // whose encryption we cannot meet.
    const bool secure = neg->info.SecureProfile();
    if (secure && !SRTPActive()) {
      return base::Fail(base::Wrapf(ErrSRTPRequired(), "对端 offer 为 {}（要求媒体加密），本机未能建立 SRTP（策略: {}）",
                                    neg->info.Proto, String(static_cast<SRTPPolicy>(srtpPolicy.load()))));
    }
    std::lock_guard lk(answerMu);
    answerSecure = secure;
  }
  setRemote(neg->remote, neg->rtcpPort);
  punchHole();
  if (!isOffer) {
    logx::Debug("SDP 协商完成", {{"codec", neg->item.c->Name()}, {"remote", endpointText(neg->remote)}});
  }
  return base::Ok();
}

// Answering an offer: the telephone-event format at the chosen codec's
// clock rate (else the first one offered) is answered, listened on and
// sent under its number; an offer without one still gets 101 at 8000 Hz.
// Applying an answer: every telephone-event format it kept is listened on,
// and digits go out in the one at the codec's clock rate.
void Engine::applyTelephoneEvents(const MediaInfo& mi, int clockRate, bool isOffer) {
  auto events = telephoneEvents(mi);
  std::optional<eventFormat> pick;
  for (const auto& e : events) {
    if (e.rate == clockRate) {
      pick = e;
      break;
    }
  }
  if (!pick && !events.empty()) pick = events.front();
  std::vector<std::uint8_t> rx;
  if (isOffer) {
    if (pick) rx.push_back(pick->pt);
    std::lock_guard lk(answerMu);
    answerEvent = pick ? telephoneEvent(pick->pt, pick->rate) : telephoneEvent(kDTMFSendPT, 8000);
  } else {
    for (const auto& e : events) rx.push_back(e.pt);
  }
  dtmfRx.store(std::make_shared<const std::vector<std::uint8_t>>(std::move(rx)));
  dtmfTxPT = pick ? pick->pt : kDTMFSendPT;
  dtmfTxRate = pick ? pick->rate : 8000;
}

bool Engine::listensForDTMF(std::uint32_t pt) const {
  auto rx = dtmfRx.load();
  return rx && std::find(rx->begin(), rx->end(), pt) != rx->end();
}

base::Result<std::string> Engine::SDPAnswerWithDirection(std::string_view offer, std::string_view dir) {
  if (auto st = applyNegotiation(offer, true); !st) return base::Fail(st.error());
  codecPT item{Codec(), PayloadType()};
  return buildSDP(ssrc, sdpIPForSDP(), {audioSection(dir, {item}, false)});
}

base::Status Engine::SDPApplyAnswer(std::string_view answer) { return applyNegotiation(answer, false); }

// ---- package functions ----------------------------------------------------

std::string SDPOfferFor(Engine& audio, videoSections* video, std::string_view audioDir, std::string_view videoDir) {
  std::vector<sdpSection> sections{audio.audioSection(audioDir, audio.allCodecItems(), true)};
  if (video) {
    if (auto v = video->offerSection(videoDir)) sections.push_back(std::move(*v));
  }
  return buildSDP(audio.SSRC(), audio.sdpIPForSDP(), sections);
}

namespace {

// One section per section of `offer`, in its place: the first audio section
// from `audioSection`, the first video section from `videoSection` (which
// may give none), every other section refused as the offer wrote it.
std::vector<sdpSection> sectionsInPlace(const Offer& offer, const std::function<sdpSection()>& audioSection,
                                        const std::function<std::optional<sdpSection>()>& videoSection) {
  std::vector<sdpSection> sections;
  bool audioDone = false, videoDone = false;
  const auto& order = offer.Order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == "audio" && !audioDone) {
      audioDone = true;
      sections.push_back(audioSection());
      continue;
    }
    if (order[i] == "video" && !videoDone) {
      videoDone = true;
      if (auto v = videoSection()) {
        sections.push_back(std::move(*v));
        continue;
      }
    }
    sdpSection raw;
    raw.Raw = RejectedSectionAt(offer, i);
    sections.push_back(std::move(raw));
  }
  return sections;
}

}  // namespace

std::string SDPReofferFor(Engine& audio, videoSections* video, const Offer& first, std::string_view audioDir,
                          std::string_view videoDir) {
  auto sections = sectionsInPlace(
      first, [&] { return audio.audioSection(audioDir, audio.allCodecItems(), true); },
      [&] { return video ? video->offerSection(videoDir) : std::nullopt; });
  // A session opened without audio still gets the call's audio offered.
  if (!first.HasSection("audio"))
    sections.insert(sections.begin(), audio.audioSection(audioDir, audio.allCodecItems(), true));
  return buildSDP(audio.SSRC(), audio.sdpIPForSDP(), sections);
}

std::string SDPAnswerFor(Engine& audio, videoSections* video, const Offer* offer, std::uint8_t audioPT,
                         std::string_view videoDir) {
  auto audioAnswer = [&] { return audio.audioSection("sendrecv", {audio.itemForPT(audioPT)}, false); };
  auto videoAnswer = [&] { return video ? video->answerSection(videoDir) : std::nullopt; };
  std::vector<sdpSection> sections;
  if (offer && !offer->Order().empty()) {
    sections = sectionsInPlace(*offer, audioAnswer, videoAnswer);
  } else {
    sections.push_back(audioAnswer());
    if (auto v = videoAnswer()) sections.push_back(std::move(*v));
  }
  return buildSDP(audio.SSRC(), audio.sdpIPForSDP(), sections);
}

}  // namespace media
