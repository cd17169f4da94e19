#include "media/offer.h"

#include <cctype>

#include <fmt/format.h>

#include "logx/log.h"

namespace media {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Every audio section ends with telephone events under 101, also when the
// peer declared them under another number or not at all.
sdpCodec telephoneEvent() { return sdpCodec{101, "telephone-event", 8000, 0, "0-16"}; }

std::string endpointText(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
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
    if (mapped ? iequals(mi.EncodingOf(pt), l.c->Name()) : (pt < 96 && pt == l.c->PayloadType())) return l.c;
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
  s.Codecs.push_back(telephoneEvent());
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
  dtmfPT = peerDTMFPT(sdp);
  applyNegotiatedCodec(neg->item.c);
  if (crypto) {
    auto st = isOffer ? crypto->applyRemoteOffer(neg->info.Crypto) : crypto->applyRemoteAnswer(neg->info.Crypto);
    if (!st) return st;
  }
  setRemote(neg->remote, neg->rtcpPort);
  punchHole();
  if (!isOffer) {
    logx::Debug("SDP 协商完成", {{"codec", neg->item.c->Name()}, {"remote", endpointText(neg->remote)}});
  }
  return base::Ok();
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

std::string SDPAnswerFor(Engine& audio, videoSections* video, const Offer* offer, std::uint8_t audioPT,
                         std::string_view videoDir) {
  std::vector<std::string> order;
  if (offer) order = offer->Order();
  if (order.empty()) order = {"audio", "video"};
  std::vector<sdpSection> sections;
  for (const auto& kind : order) {
    if (kind == "audio") {
      sections.push_back(audio.audioSection("sendrecv", {audio.itemForPT(audioPT)}, false));
    } else if (kind == "video") {
      std::optional<sdpSection> v;
      if (video) v = video->answerSection(videoDir);
      if (v) {
        sections.push_back(std::move(*v));
      } else if (offer && offer->HasSection("video")) {
        sdpSection raw;
        raw.Raw = RejectedSection(*offer);
        sections.push_back(std::move(raw));
      }
    }
  }
  if (sections.empty()) sections.push_back(audio.audioSection("sendrecv", {audio.itemForPT(audioPT)}, false));
  return buildSDP(audio.SSRC(), audio.sdpIPForSDP(), sections);
}

}  // namespace media
