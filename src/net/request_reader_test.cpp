#include "net/request_reader.h"

#include <gtest/gtest.h>

namespace ambertide::net {
namespace {

using State = RequestReader::State;

// Feeds text whole or one byte at a time and returns the final state.
State Feed(RequestReader& r, std::string_view text, bool bytewise, std::string* rest = nullptr) {
  std::string pending;
  State st = State::kNeedMore;
  if (bytewise) {
    for (char ch : text) {
      pending += ch;
      st = r.Parse(pending);
      if (st != State::kNeedMore) break;
    }
  } else {
    pending = std::string(text);
    st = r.Parse(pending);
  }
  if (rest) *rest = pending;
  return st;
}

std::string Fields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(RequestReader, ParsesRequestsWholeAndByteByByte) {
  for (bool bytewise : {false, true}) {
    RequestReader r;
    std::string rest;
    ASSERT_EQ(
        Feed(r, "POST /x?y=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nX-A:  b \r\n\r\nbodyNEXT",
             bytewise, &rest),
        State::kDone);
    ParsedRequest p = r.Take();
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.target, "/x?y=1");
    EXPECT_EQ(p.proto, "HTTP/1.1");
    EXPECT_EQ(p.headers.Get("host"), "localhost");
    EXPECT_EQ(p.headers.Get("X-A"), "b");
    EXPECT_EQ(p.body, "body");
    EXPECT_TRUE(p.keep_alive);
    EXPECT_EQ(rest, bytewise ? "" : "NEXT");
  }
}

TEST(RequestReader, KeepsBytesBehindAConnectHeadAndReadsChunkedBodies) {
  RequestReader c;
  std::string pending = "CONNECT api.test:443 HTTP/1.1\r\nHost: api.test:443\r\n\r\n\x16\x03\x01";
  ASSERT_EQ(c.Parse(pending), State::kDone);
  EXPECT_EQ(c.Take().target, "api.test:443");
  EXPECT_EQ(pending, "\x16\x03\x01");

  RequestReader chunked;
  ASSERT_EQ(
      Feed(chunked,
           "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;x=y\r\nd\r\n0\r\nT: t\r\n\r\n",
           true),
      State::kDone);
  ParsedRequest p = chunked.Take();
  EXPECT_EQ(p.body, "abcd");
  EXPECT_FALSE(p.headers.Has("T"));  // trailers are dropped
  EXPECT_FALSE(p.keep_alive);
}

TEST(RequestReader, RefusesHostileHeadsWithTheirStatus) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string code;
    std::string detail;
  };
  const std::string big(65535, 'a');
  const Case cases[] = {
      {"value of 65535 bytes", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"name of 65536 bytes", "GET / HTTP/1.1\r\n" + std::string(65536, 'n') + ": v\r\n\r\n", 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"value over the field limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(16385, 'a') + "\r\n\r\n", 431,
       "request_header_too_large", "a header field value is longer than 16384 bytes"},
      {"name over the field limit", "GET / HTTP/1.1\r\n" + std::string(1025, 'n') + ": v\r\n\r\n", 431,
       "request_header_too_large", "a header field name is longer than 1024 bytes"},
      {"101 fields", "GET / HTTP/1.1\r\n" + Fields(101) + "\r\n", 431, "request_header_too_large",
       "the request has more than 100 header fields"},
      {"10000 small fields", "CONNECT api.test:443 HTTP/1.1\r\n" + Fields(10000) + "\r\n", 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'x'), 431,
       "request_header_too_large", "the request head is larger than 65536 bytes"},
      {"long target", "GET /" + std::string(8192, 'p') + " HTTP/1.1\r\n\r\n", 414, "request_target_too_long",
       "the request target is longer than 8192 bytes"},
      {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), 505, "http_version_not_supported",
       "only HTTP/1.0 and HTTP/1.1 are served"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 505, "http_version_not_supported",
       "only HTTP/1.0 and HTTP/1.1 are served"},
      {"random bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400,
       "bad_request", "the request is not well-formed HTTP/1.1"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400, "bad_request",
       "the request is not well-formed HTTP/1.1"},
      {"NUL in the target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400, "bad_request",
       "the request is not well-formed HTTP/1.1"},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: localhost\n\n", 400, "bad_request",
       "the request is not well-formed HTTP/1.1"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "bad_request", "the request is not well-formed HTTP/1.1"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413,
       "request_body_too_large", "the request body is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      if (bytewise && c.request.size() > 100000) continue;
      RequestReader r;
      EXPECT_EQ(Feed(r, c.request, bytewise), State::kFailed) << c.name;
      EXPECT_EQ(r.refusal().status, c.status) << c.name;
      EXPECT_EQ(r.refusal().code, c.code) << c.name;
      if (!c.detail.empty()) {
        EXPECT_EQ(r.refusal().detail, c.detail) << c.name;
      }
    }
  }
}

TEST(RequestReader, AcceptsTheLargestAllowedHead) {
  RequestReader r;
  std::string head = "GET / HTTP/1.1\r\n";
  head += Fields(97);
  for (int i = 0; i < 3; ++i) head += "X-Big" + std::to_string(i) + ": " + std::string(16384, 'v') + "\r\n";
  head += "\r\n";
  ASSERT_LE(head.size(), 65536u);
  EXPECT_EQ(Feed(r, head, false), State::kDone) << r.refusal().detail;
  EXPECT_EQ(r.Take().headers.entries().size(), 100u);
}

TEST(RequestReader, AChunkedBodysLastChunkMayArriveByteByByte) {
  // Found by fuzzing: Beast asserted when the last chunk came back with fewer than five bytes.
  RequestReader r;
  ASSERT_EQ(Feed(r, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nNEXT", true),
            State::kDone);
  EXPECT_EQ(r.Take().body, "");

  RequestReader small;  // a body whose last bytes are fewer than five is still read
  ASSERT_EQ(Feed(small, "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\nabcdefg", true), State::kDone);
  EXPECT_EQ(small.Take().body, "abcdefg");
}

TEST(RequestReader, AMalformedChunkedBodyIsRefusedAliveWholeOrByteByByte) {
  // Found by fuzzing: a chunk whose data is not followed by CRLF was refused with 400 when the bytes came
  // together but only closed (no answer) when they came one by one.
  const std::string text =
      "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n4;ext\r\n\r\n4;e\n\r\n";
  for (bool bytewise : {false, true}) {
    RequestReader r;
    State st = Feed(r, text, bytewise);
    if (st == State::kNeedMore) st = r.Eof();
    EXPECT_EQ(st, State::kFailed) << bytewise;
    EXPECT_EQ(r.refusal().status, 400) << bytewise;
  }
}

TEST(RequestReader, ARequestCutShortGetsNoAnswer) {
  RequestReader r;
  EXPECT_EQ(Feed(r, "GET / HTTP/1.1\r\nHost: x\r\n", true), State::kNeedMore);
  EXPECT_EQ(r.Eof(), State::kFailed);
  EXPECT_EQ(r.refusal().status, 0);
}

TEST(RefusalAnswer, IsAProblemDocumentThatClosesTheConnection) {
  std::string body =
      "{\"code\":\"request_header_too_large\",\"detail\":\"d\",\"status\":431,\"title\":\"Request Header "
      "Fields "
      "Too Large\",\"type\":\"about:blank\"}\n";
  EXPECT_EQ(RefusalAnswer({431, "request_header_too_large", "d"}),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/problem+json\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace ambertide::net
