#include "net/conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ambertide::net {

asio::awaitable<Result<size_t>> Conn::ReadSome(std::span<char> buf) {
  if (unread_pos_ < unread_.size()) {
    size_t n = std::min(buf.size(), unread_.size() - unread_pos_);
    std::memcpy(buf.data(), unread_.data() + unread_pos_, n);
    unread_pos_ += n;
    if (unread_pos_ == unread_.size()) {
      unread_.clear();
      unread_pos_ = 0;
    }
    co_return n;
  }
  co_return co_await DoReadSome(buf);
}

asio::awaitable<Status> Conn::Write(std::string_view data) {
  if (data.empty()) co_return Ok();
  co_return co_await DoWrite(data);
}

asio::awaitable<Status> Conn::WaitReadable() {
  if (unread_pos_ < unread_.size()) co_return Ok();
  co_return co_await DoWaitReadable();
}

asio::awaitable<Status> Conn::DoWaitReadable() { co_return Ok(); }

void Conn::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string rest = unread_.substr(unread_pos_);
  unread_.assign(bytes);
  unread_ += rest;
  unread_pos_ = 0;
}

std::string Conn::TakeBuffered() {
  std::string out = unread_.substr(unread_pos_);
  unread_.clear();
  unread_pos_ = 0;
  return out;
}

asio::awaitable<Result<ResponseHead>> ReadResponseHead(Conn& conn, size_t chunk, size_t limit) {
  std::string data;
  std::vector<char> buf(chunk);
  for (;;) {
    size_t end = FindHeadEnd(data);
    if (end != std::string::npos) {
      conn.Unread(std::string_view(data).substr(end));
      co_return ParseResponseHead(std::string_view(data).substr(0, end));
    }
    if (data.size() >= limit) co_return Fail("http: response head too long");
    auto n = co_await conn.ReadSome(buf);
    if (!n) {
      if (Is(n.error(), kErrEOF) && !data.empty()) co_return Fail("unexpected EOF");
      co_return Fail(n.error());
    }
    data.append(buf.data(), *n);
  }
}

asio::awaitable<BodyRead> ReadBody(Conn& conn, BodyFraming framing, size_t limit) {
  BodyRead out;
  if (framing.kind == BodyFraming::kNone || limit == 0) co_return out;
  std::vector<char> buf(16 * 1024);
  ChunkedDecoder chunked;
  int64_t remaining = framing.length;
  for (;;) {
    if (out.data.size() >= limit) break;
    if (framing.kind == BodyFraming::kLength && remaining == 0) break;
    if (framing.kind == BodyFraming::kChunked && chunked.done()) break;
    size_t want = buf.size();
    if (framing.kind == BodyFraming::kLength) want = std::min<int64_t>(want, remaining);
    auto n = co_await conn.ReadSome(std::span<char>(buf.data(), want));
    if (!n) {
      if (framing.kind != BodyFraming::kUntilClose || !Is(n.error(), kErrEOF)) {
        out.status = Is(n.error(), kErrEOF) ? Fail("unexpected EOF") : Fail(n.error());
      }
      break;
    }
    std::string_view got(buf.data(), *n);
    if (framing.kind == BodyFraming::kChunked) {
      auto used = chunked.Feed(got, &out.data);
      if (!used) {
        out.status = Fail(used.error());
        break;
      }
      // Bytes behind the end of the body belong to whatever follows on the connection.
      if (*used < got.size()) conn.Unread(got.substr(*used));
    } else {
      out.data.append(got);
      remaining -= static_cast<int64_t>(*n);
    }
  }
  if (out.data.size() > limit) out.data.resize(limit);
  co_return out;
}

}  // namespace ambertide::net
