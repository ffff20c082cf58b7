#include "net/http.h"

#include <gtest/gtest.h>

namespace ambertide::net {
namespace {

TEST(Headers, NamesIgnoreCaseAndSetReplacesEveryField) {
  Headers h;
  h.Add("Retry-After", "5");
  h.Add("retry-after", "6");
  EXPECT_EQ(h.Get("RETRY-AFTER"), "5");
  h.Set("Retry-After", "7");
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.Get("retry-after"), "7");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(FindHeadEnd, EndsAtTheFirstEmptyLine) {
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\r\n\r\nrest"), 19u);
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\nA: b\n\nrest"), 22u);
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n"), std::string_view::npos);
  EXPECT_EQ(FindHeadEnd(""), std::string_view::npos);
}

TEST(ParseResponseHead, ReadsStatusReasonAndFields) {
  auto head = ParseResponseHead(
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: application/json\r\n"
      "Retry-After:  30 \r\n\r\n");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->proto, "HTTP/1.1");
  EXPECT_EQ(head->status, 407);
  EXPECT_EQ(head->reason, "Proxy Authentication Required");
  EXPECT_EQ(head->headers.Get("content-type"), "application/json");
  EXPECT_EQ(head->headers.Get("Retry-After"), "30");

  auto bare = ParseResponseHead("HTTP/1.0 200\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_EQ(bare->reason, "");
}

TEST(ParseResponseHead, RefusesMalformedHeads) {
  const std::pair<std::string, std::string> cases[] = {
      {"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 -03 OK\r\n\r\n", "malformed HTTP status code \"-03\""},  // found by fuzzing
      {"HTTP/1.1 +20 OK\r\n\r\n", "malformed HTTP status code \"+20\""},
      {"HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
      {"HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n", "malformed MIME header line: bad name: x"},
      {"\r\n", "malformed HTTP response \"\""},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseResponseHead(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ResponseBodyFraming, FollowsStatusAndHeaders) {
  struct Case {
    std::string head;
    BodyFraming::Kind kind;
    int64_t length;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\n\r\n", BodyFraming::kLength, 12},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", BodyFraming::kNone, 0},
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       BodyFraming::kChunked, 0},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", BodyFraming::kUntilClose, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", BodyFraming::kNone, 0},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", BodyFraming::kNone, 0},
  };
  for (const auto& c : cases) {
    auto head = ParseResponseHead(c.head);
    ASSERT_TRUE(head);
    auto f = ResponseBodyFraming(*head);
    ASSERT_TRUE(f) << c.head;
    EXPECT_EQ(f->kind, c.kind) << c.head;
    EXPECT_EQ(f->length, c.length) << c.head;
  }
  for (std::string bad :
       {"HTTP/1.1 403 X\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 403 X\r\nContent-Length: x\r\n\r\n",
        "HTTP/1.1 403 X\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "HTTP/1.1 403 X\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    auto head = ParseResponseHead(bad);
    ASSERT_TRUE(head);
    EXPECT_FALSE(ResponseBodyFraming(*head)) << bad;
  }
}

TEST(ChunkedDecoder, DecodesAcrossAnySplitAndStopsAtTheEnd) {
  const std::string wire = "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t step = 1; step <= wire.size(); ++step) {
    ChunkedDecoder d;
    std::string out;
    size_t used_total = 0;
    for (size_t i = 0; i < wire.size() && !d.done(); i += step) {
      std::string_view piece = std::string_view(wire).substr(i, step);
      auto used = d.Feed(piece, &out);
      ASSERT_TRUE(used) << used.error().text();
      used_total += *used;
    }
    EXPECT_TRUE(d.done()) << step;
    EXPECT_EQ(out, "hello, world") << step;
    EXPECT_EQ(wire.substr(used_total), "NEXT") << step;
  }
}

TEST(ChunkedDecoder, RefusesBrokenFraming) {
  for (std::string bad : {"x\r\n", "\r\n", "5\r\nhelloX\r\n", "5\rX", "11111111111111111\r\n"}) {
    ChunkedDecoder d;
    std::string out;
    EXPECT_FALSE(d.Feed(bad, &out)) << bad;
  }
}

TEST(FormatResponseHead, WritesStatusLineFieldsAndBlankLine) {
  Headers h;
  h.Add("Content-Type", "application/problem+json");
  h.Add("X-Evil", "a\r\nInjected: 1");
  EXPECT_EQ(
      FormatResponseHead(403, h),
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/problem+json\r\nX-Evil: a  Injected: 1\r\n\r\n");
  EXPECT_EQ(FormatResponseHead(299, Headers{}), "HTTP/1.1 299 status code 299\r\n\r\n");
}

TEST(ParseRequestTarget, TellsProxyRequestsFromRequestsToTheAgent) {
  struct Case {
    std::string target;
    bool absolute;
    std::string host;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/proxy.pac", false, "", "/proxy.pac", ""},
      {"/healthz?x=1", false, "", "/healthz", "x=1"},
      {"/proxy%2Epac", false, "", "/proxy.pac", ""},
      {"http://API.Example.com:8080/v1?q", true, "API.Example.com", "/v1", "q"},
      {"http://user:pw@example.com/", true, "example.com", "/", ""},
      {"http://[::1]:80/x", true, "::1", "/x", ""},
      {"http://example.com", true, "example.com", "", ""},
      {"mailto:someone", true, "", "", ""},
      {"*", false, "", "*", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRequestTarget(c.target);
    EXPECT_EQ(t.absolute, c.absolute) << c.target;
    EXPECT_EQ(t.host, c.host) << c.target;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
  EXPECT_EQ(ParseRequestTarget("HTTP://x/").scheme, "http");
}

TEST(StatusText, KnowsTheStandardPhrases) {
  EXPECT_EQ(StatusText(403), "Forbidden");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(407), "Proxy Authentication Required");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace ambertide::net
