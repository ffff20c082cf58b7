// The request parser on Beast's basic_parser: Beast checks the grammar, this file keeps what it finds and
// enforces the limits. Beast's own message container stores field sizes in 16 bits and throws on a longer
// field, which is why fields go into our Headers instead.
#include "net/request_reader.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <exception>
#include <limits>

#include "base/json_writer.h"

namespace ambertide::net {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

namespace {

RequestRefusal Refusal(int status, std::string_view code, std::string detail) {
  return RequestRefusal{status, std::string(code), std::move(detail)};
}

RequestRefusal HeadTooLarge(std::string detail) {
  return Refusal(431, "request_header_too_large", std::move(detail));
}

RequestRefusal Malformed() { return Refusal(400, "bad_request", "the request is not well-formed HTTP/1.1"); }

class Parser final : public http::basic_parser<true> {
 public:
  Parser(const RequestLimits& limits, ParsedRequest* out, RequestRefusal* refusal)
      : limits_(limits), out_(out), refusal_(refusal) {
    header_limit(static_cast<uint32_t>(std::min<size_t>(limits.head_bytes, UINT32_MAX)));
    body_limit(static_cast<uint64_t>(limits.body_bytes));
    eager(true);
  }

 private:
  // A violation found by a callback: the answer is recorded here and the parse stops with any error.
  void Refuse(RequestRefusal r, ErrorCode& ec) {
    *refusal_ = std::move(r);
    ec = http::error::bad_field;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       ErrorCode& ec) override {
    if (target.size() > limits_.target_bytes) {
      return Refuse(
          Refusal(414, "request_target_too_long",
                  "the request target is longer than " + std::to_string(limits_.target_bytes) + " bytes"),
          ec);
    }
    if (version != 10 && version != 11) {
      return Refuse(Refusal(505, "http_version_not_supported", "only HTTP/1.0 and HTTP/1.1 are served"), ec);
    }
    out_->method = std::string(method);
    out_->target = std::string(target);
    out_->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }

  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override {
    ec = http::error::bad_method;
  }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode& ec) override {
    // Trailer fields of a chunked body count against the same limit and are dropped.
    if (++fields_ > limits_.fields) {
      return Refuse(
          HeadTooLarge("the request has more than " + std::to_string(limits_.fields) + " header fields"), ec);
    }
    if (name.size() > limits_.field_name_bytes) {
      return Refuse(HeadTooLarge("a header field name is longer than " +
                                 std::to_string(limits_.field_name_bytes) + " bytes"),
                    ec);
    }
    if (value.size() > limits_.field_value_bytes) {
      return Refuse(HeadTooLarge("a header field value is longer than " +
                                 std::to_string(limits_.field_value_bytes) + " bytes"),
                    ec);
    }
    if (!header_done_) out_->headers.Add(name, value);
  }

  void on_header_impl(ErrorCode&) override { header_done_ = true; }

  void on_body_init_impl(const boost::optional<uint64_t>& length, ErrorCode&) override {
    if (length) out_->body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, limits_.body_bytes)));
  }

  size_t on_body_impl(beast::string_view body, ErrorCode&) override {
    out_->body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(uint64_t, beast::string_view, ErrorCode&) override {}

  size_t on_chunk_body_impl(uint64_t, beast::string_view body, ErrorCode&) override {
    out_->body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(ErrorCode&) override {}

  const RequestLimits& limits_;
  ParsedRequest* out_;
  RequestRefusal* refusal_;
  size_t fields_ = 0;
  bool header_done_ = false;
};

}  // namespace

struct RequestReader::Impl {
  explicit Impl(RequestLimits l) : limits(l), parser(limits, &out, &refusal) {}

  void Fail(const ErrorCode& ec) {
    state = State::kFailed;
    if (refusal.status != 0) return;  // a callback named the answer
    if (ec == http::error::header_limit) {
      refusal =
          HeadTooLarge("the request head is larger than " + std::to_string(limits.head_bytes) + " bytes");
    } else if (ec == http::error::bad_version) {
      refusal = Refusal(505, "http_version_not_supported", "only HTTP/1.0 and HTTP/1.1 are served");
    } else if (ec == http::error::body_limit) {
      refusal = Refusal(413, "request_body_too_large",
                        "the request body is larger than " + std::to_string(limits.body_bytes) + " bytes");
    } else {
      refusal = Malformed();
    }
  }

  enum class Head { kComplete, kIncomplete, kBareLineFeed };

  // Beast checks a request line as soon as it has one but its fields only once the whole head is there, so
  // the same bytes could be refused when they came together and waited on (until the timeout) when they came
  // one by one. The head is therefore handed to Beast only once complete, and it must end its lines with
  // CRLF. Nothing of pending is used before that, so pending begins with the head.
  Head ScanHead(std::string_view pending) {
    for (size_t i = checked; i < pending.size(); ++i) {
      if (pending[i] != '\n') continue;
      if (i == 0 || pending[i - 1] != '\r') return Head::kBareLineFeed;
      if (i >= 3 && pending[i - 2] == '\n') {
        head_bytes = i + 1;
        return Head::kComplete;
      }
    }
    checked = pending.size();
    return Head::kIncomplete;
  }

  RequestLimits limits;
  size_t checked = 0;         // bytes at the front of pending already scanned for the end of the head
  size_t head_bytes = 0;      // the complete head's size, once seen
  bool body_waiting = false;  // Beast asked for more body bytes
  ParsedRequest out;
  RequestRefusal refusal;
  Parser parser;
  State state = State::kNeedMore;
};

RequestReader::RequestReader(RequestLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Parse(std::string& pending) {
  Impl& m = *impl_;
  if (m.state != State::kNeedMore) return m.state;
  if (m.head_bytes == 0) {
    switch (m.ScanHead(pending)) {
      case Impl::Head::kBareLineFeed:
        m.state = State::kFailed;
        m.refusal = Malformed();
        return m.state;
      case Impl::Head::kIncomplete:
        if (pending.size() <= m.limits.head_bytes) return m.state;
        m.Fail(http::error::header_limit);
        return m.state;
      case Impl::Head::kComplete:
        if (m.head_bytes <= m.limits.head_bytes) break;
        m.Fail(http::error::header_limit);
        return m.state;
    }
  }
  // Beast asserts (in builds with assertions) that a chunked body's last chunk is presented again with at
  // least five bytes once it asked for more; its own reads only add to what it left, so the rule is kept
  // here. Only a last chunk that opens the body ("0" with no CRLF of an earlier chunk before it) can be
  // that short; any other bytes go to Beast at once, so that a malformed chunk is refused however its bytes
  // arrive.
  if (m.body_waiting && pending.size() < 5 && pending.starts_with('0')) return m.state;
  size_t used = 0;
  try {
    while (!m.parser.is_done()) {
      // The head alone first: the request line must not be read into the bytes behind it.
      bool in_head = !m.parser.is_header_done();
      size_t avail = in_head ? m.head_bytes - std::min(used, m.head_bytes) : pending.size() - used;
      ErrorCode ec;
      size_t n = m.parser.put(boost::asio::const_buffer(pending.data() + used, avail), ec);
      used += n;
      if (ec == http::error::need_more && in_head) {
        if (n > 0) continue;
        ec = http::error::partial_message;  // a complete head that cannot be read (400)
      }
      if (ec == http::error::need_more) {
        m.body_waiting = !in_head && used < pending.size();  // bytes left that Beast would not take
        break;
      }
      if (ec) {
        m.Fail(ec);
        break;
      }
      if (n == 0) break;
    }
  } catch (const std::exception&) {
    // The parser reports by error codes; this only keeps an allocation failure on a hostile request from
    // ending the connection's task.
    m.state = State::kFailed;
    m.refusal = Malformed();
  }
  pending.erase(0, std::min(used, pending.size()));
  if (m.state == State::kNeedMore && m.parser.is_done()) m.state = State::kDone;
  return m.state;
}

RequestReader::State RequestReader::Eof() {
  Impl& m = *impl_;
  if (m.state == State::kNeedMore) {
    m.state = State::kFailed;
    m.refusal = {};  // a request cut short gets no answer
  }
  return m.state;
}

ParsedRequest RequestReader::Take() {
  impl_->out.keep_alive = impl_->parser.keep_alive();
  return std::move(impl_->out);
}

const RequestRefusal& RequestReader::refusal() const { return impl_->refusal; }

std::string ProblemDocument(int status, std::string_view code, std::string_view detail) {
  json::Writer w({.escape_html = true, .escape_line_separators = true});
  w.BeginObject()
      .Key("code")
      .String(code)
      .Key("detail")
      .String(detail)
      .Key("status")
      .Int(status)
      .Key("title")
      .String(StatusText(status))
      .Key("type")
      .String("about:blank")
      .EndObject();
  return w.Take() + "\n";
}

std::string RefusalAnswer(const RequestRefusal& refusal) {
  std::string body = ProblemDocument(refusal.status, refusal.code, refusal.detail);
  Headers h;
  h.Set("Content-Type", "application/problem+json");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Connection", "close");
  return FormatResponseHead(refusal.status, h) + body;
}

}  // namespace ambertide::net
