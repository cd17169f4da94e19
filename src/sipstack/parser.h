#pragma once
// Reading SIP messages from the network.
//
// Datagrams (UDP): one message per datagram, read by ParseDatagram. A
// datagram holding only CR/LF (a keepalive) is recognised by IsKeepalive
// and is not a message.
//
// Streams (TCP/TLS): StreamFramer collects bytes as they arrive and cuts
// whole messages out of them by their Content-Length (RFC 3261 §18.3),
// skipping CRLF / CRLFCRLF keepalives between messages. A stream whose
// framing is lost (a message too large, a missing or unreadable
// Content-Length) cannot be resynchronised: the framer reports
// ErrFramingLost and the connection must be closed.
//
// Header lines folded onto continuation lines (leading SP/HT) are joined
// with one space. Header names are kept as spelt; values are trimmed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sipstack/message.h"

namespace sipstack {

struct ParseLimits {
  // Largest message accepted (start line + headers + body), in bytes.
  std::size_t maxMessageBytes = 256 * 1024;
  // Most header lines accepted in one message.
  std::size_t maxHeaders = 256;
  // Check the headers every transaction needs (see ValidateMessage).
  bool validate = true;
};

// Parses one whole message. For a datagram, a body longer than its
// Content-Length is cut to it, a shorter one is refused (ErrBadContentLength);
// without Content-Length the rest of the datagram is the body. Leading CRLFs
// are skipped. Errors: ErrMalformed, ErrTooLarge, ErrBadContentLength (each
// wrapped with detail).
base::Result<AnyMessage> ParseDatagram(std::string_view data, const ParseLimits& limits = {});
// Checks that the top Via, From, To, Call-ID and CSeq are present, readable
// and (except Via) not repeated, and that a request's CSeq method is its
// method. ParseDatagram
// and StreamFramer::Next apply it unless ParseLimits::validate is off (a
// server that wants to answer 400 to such requests parses without it and
// validates itself). Errors: ErrMalformed.
base::Status ValidateMessage(const Message& m);

// Same as ParseDatagram for a message that must be of one kind.
base::Result<Request> ParseRequest(std::string_view data, const ParseLimits& limits = {});
base::Result<Response> ParseResponse(std::string_view data, const ParseLimits& limits = {});

// True when `data` is empty or consists only of CR and LF bytes.
bool IsKeepalive(std::string_view data);

// Frames messages out of a byte stream. One framer per connection, used by
// that connection's reading thread only.
class StreamFramer {
 public:
  explicit StreamFramer(ParseLimits limits = {}) : limits_(limits) {}

  // Appends received bytes. Fails (and stays failed) with ErrFramingLost
  // once the framing is lost; bytes fed afterwards are dropped.
  base::Status Feed(std::string_view bytes);

  // The next whole message, nullopt while more bytes are needed.
  // Errors:
  //  - ErrFramingLost (its text names the cause: a message over the size
  //    limit, a missing, unreadable or contradictory Content-Length):
  //    fatal, close the stream; later calls give the same error;
  //  - any other error (ErrMalformed, ErrBadContentLength): that one message
  //    was framed but could not be parsed; it has been consumed and the
  //    stream goes on.
  base::Result<std::optional<AnyMessage>> Next();

  // The next whole message's raw bytes (no parsing beyond the framing).
  // Same framing errors as Next.
  base::Result<std::optional<std::string>> NextFrame();

  // Number of CRLFCRLF keepalive pings consumed since the last call
  // (RFC 5626 §4.4.1: a client may answer each with a single CRLF pong).
  std::size_t TakePings();

  bool Broken() const { return broken_; }
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  void SkipKeepalives();
  void Compact();

  ParseLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of unread bytes in buf_
  std::size_t pings_ = 0;
  std::size_t crlfRun_ = 0;  // CR/LF bytes skipped since the last message
  std::size_t scanned_ = 0;  // buf_ searched for the header end up to here
  bool broken_ = false;
  base::Error brokenErr_;
};

// Sentinels of the parser.
const base::Error& ErrMalformed();         // "SIP 消息格式错误"
const base::Error& ErrTooLarge();          // "SIP 消息过大"
const base::Error& ErrBadContentLength();  // "SIP Content-Length 错误"
const base::Error& ErrFramingLost();       // "SIP 流分帧失败"

}  // namespace sipstack
