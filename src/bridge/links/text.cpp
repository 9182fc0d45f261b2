/*
 * Converts text between device encodings and UTF-8, and decides whether a connection next reads
 * from the analyser or sends a queued order. The serving loop calls waitIdle first: a request in
 * the result means send that order, none means read a frame. Bytes are only peeked here, so the
 * frame reader still gets them all.
 */
#include "base/cp874.h"
#include "base/text.h"
#include "bridge/links/link.h"

namespace orva::bridge {

std::string decodeText(std::string_view bytes, std::string_view encoding) {
  if (encoding == "tis-620") return decodeWindows874(bytes);
  std::string out;
  out.reserve(bytes.size());
  bool inBadRun = false;
  for (size_t i = 0; i < bytes.size();) {
    // ASCII, nearly all that analysers send, is copied a run at a time.
    size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(bytes.substr(i, ascii - i));
      inBadRun = false;
      i = ascii;
      continue;
    }
    size_t w;
    // w must be set to at least 1 even when decoding fails, because the loop advances by it either
    // way.
    if (decodeUTF8(bytes, i, &w)) {
      out.append(bytes.substr(i, w));
      inBadRun = false;
    } else if (!inBadRun) {
      // One mark per run: A, two invalid bytes, B gives "A?B".
      out.push_back('?');
      inBadRun = true;
    }
    i += w;
  }
  return out;
}

std::string asciiOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so no fragment of one remains.
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

std::string encodeText(std::string_view text, std::string_view encoding) {
  if (encoding == "ascii") return asciiOnly(text);
  if (encoding != "tis-620") return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t w;
    auto c = decodeUTF8(text, i, &w);
    auto b = c ? encodeWindows874Char(*c) : std::nullopt;
    // Discards what is already in out, so characters that did have a code are dropped too.
    if (!b) return asciiOnly(text);  // a character the code page lacks: send what every analyser reads
    out.push_back(static_cast<char>(*b));
    i += w;
  }
  return out;
}

std::shared_ptr<OrderQueue> outboxOf(Host& host, const Device& device) {
  if (!device.sendOrders) return nullptr;
  return host.outbox(device.id);
}

orva::Result<std::optional<OutReq>> waitIdle(net::TcpConn& conn, OrderQueue* queue) {
  if (!queue) return std::nullopt;
  // Clears the poll deadline on every return; otherwise the frame read that follows would inherit
  // it and time out.
  struct ClearDeadline {
    net::TcpConn& c;
    ~ClearDeadline() { c.setReadDeadline(net::kNoDeadline); }
  } clear{conn};
  constexpr auto kPoll = std::chrono::milliseconds(300);
  // Buffered input goes before the queue, so an order stays queued while a frame is arriving.
  while (conn.buffered() == 0) {
    if (auto req = queue->tryRecv()) return std::optional<OutReq>(std::move(*req));
    conn.setReadDeadline(net::Clock::now() + kPoll);
    auto b = conn.peekByte();
    if (b) return std::nullopt;
    // A timeout only ends one poll; any other error, end of stream included, ends the wait.
    if (!b.error().is(ErrorKind::timeout)) return fail(b.error());
  }
  return std::nullopt;
}

std::string dialAddress(std::string_view host, int port) {
  std::string_view h = trimSpace(host);
  if (h.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

}  // namespace orva::bridge
