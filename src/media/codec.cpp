// The process-wide codec table.

#include <algorithm>

#include "media/codec.h"

#include "base/text.h"

namespace media {

base::Result<std::vector<std::uint8_t>> Codec::Encode(std::span<const std::int16_t> pcm) {
  std::vector<std::uint8_t> out(std::max(pcm.size(), kMaxPayload));
  auto n = EncodeTo(pcm, out);
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return out;
}

base::Result<std::vector<std::int16_t>> Codec::Decode(std::span<const std::uint8_t> payload) {
  // Room for two samples a byte (G.722) and for Opus' 120 ms at 8 kHz.
  std::vector<std::int16_t> out(std::max<std::size_t>(payload.size() * 2, 960));
  auto n = DecodeTo(payload, out);
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return out;
}

std::vector<std::int16_t> Codec::DecodePLC(int n) {
  if (n < 1 || static_cast<std::size_t>(n) > kMaxDecoded) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(n));
  out.resize(DecodePLCTo(n, out));
  return out;
}

CodecTableData BuildCodecTable(OpusMaker makeOpus) {
  CodecTableData t;
  base::Result<std::shared_ptr<Codec>> opus =
      makeOpus ? makeOpus() : base::Fail(base::Error::New("Opus 不可用"));
  t.codecs.push_back(NewG711Codec("PCMA", 8, false));
  t.codecs.push_back(NewG711Codec("PCMU", 0, true));
  t.codecs.push_back(NewG722Codec());
  if (opus && *opus) {
    t.codecs.push_back(std::move(*opus));
  } else if (!opus) {
    t.opusErr = opus.error();
  }
  return t;
}

namespace {

const CodecTableData& processTable() {
  // Built once, before the first engine asks; never changed afterwards.
  // Deliberately never freed: the codecs must outlive every engine thread,
  // including any still running while static destructors run at exit.
  static const CodecTableData* const table = new CodecTableData(BuildCodecTable(&newOpusCodec));
  return *table;
}

}  // namespace

const std::vector<std::shared_ptr<Codec>>& CodecTable() { return processTable().codecs; }

const base::Error& OpusInitError() { return processTable().opusErr; }

std::string codecSummary(const std::vector<std::shared_ptr<Codec>>& table) {
  std::string out;
  for (const auto& c : table) {
    if (!out.empty()) out += ',';
    out += c->Name();
  }
  return out;
}

std::string codecSummary() { return codecSummary(CodecTable()); }

std::shared_ptr<Codec> FindCodecByName(std::string_view name) {
  for (const auto& c : CodecTable())
    if (base::AsciiIEquals(c->Name(), name)) return c;
  return nullptr;
}

std::shared_ptr<Codec> FindCodecByPT(std::uint8_t pt) {
  for (const auto& c : CodecTable())
    if (c->PayloadType() == pt) return c;
  return nullptr;
}

}  // namespace media
