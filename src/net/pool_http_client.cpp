#include "net/pool_http_client.h"

#include <boost/asio/use_awaitable.hpp>

#include "net/addr.h"
#include "net/conn.h"

namespace ambertide::net {

Result<RequestUrl> ParseRequestUrl(std::string_view url) {
  RequestUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return Fail("unsupported URL " + std::string(url) + ": scheme must be http or https");
  }
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return Fail("URL " + std::string(url) + " carries credentials");
  std::string default_port = out.tls ? "443" : "80";
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("URL " + std::string(url) + ": bad host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view tail = authority.substr(close + 1);
    out.port = tail.starts_with(':') ? std::string(tail.substr(1)) : default_port;
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    out.port = colon == std::string_view::npos ? default_port : std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || out.port.empty()) return Fail("URL " + std::string(url) + ": missing host");
  // A query alone gets the root path in front of it.
  out.target = target.starts_with('/') ? std::string(target) : std::string("/").append(target);
  return out;
}

std::string FormatRequest(const HttpRequest& req, const RequestUrl& url, std::string_view user_agent) {
  std::string head = req.method + " " + url.target + " HTTP/1.1\r\n";
  bool default_port = url.port == (url.tls ? "443" : "80");
  std::string host = default_port
                         ? (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host)
                         : JoinHostPort(url.host, url.port);
  Headers h;
  h.Set("Host", host);
  if (!user_agent.empty()) h.Set("User-Agent", user_agent);
  for (const auto& [name, value] : req.headers) h.Set(name, value);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    h.Set("Content-Length", std::to_string(req.body.size()));
  }
  // One request per connection keeps the client simple; platform calls are far apart.
  h.Set("Connection", "close");
  for (const auto& [name, value] : h.entries()) {
    head += name;
    head += ": ";
    for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  }
  head += "\r\n";
  head += req.body;
  return head;
}

PoolHttpClient::PoolHttpClient(Executor ex, std::shared_ptr<const CertPool> roots, std::string user_agent)
    : ex_(std::move(ex)), roots_(std::move(roots)), user_agent_(std::move(user_agent)) {}

namespace {

asio::awaitable<Status> Exchange(Ctx ctx, HttpRequest req, RequestUrl url,
                                 std::shared_ptr<const CertPool> roots,
                                 std::shared_ptr<SessionCache> sessions, std::string user_agent,
                                 HttpAnswer* out) {
  auto conn = co_await Dial(ctx, JoinHostPort(url.host, url.port));
  if (!conn) co_return std::unexpected(conn.error());
  std::unique_ptr<Conn> c = std::move(*conn);
  auto reg = CloseOnCancel(ctx, *c);
  if (url.tls) {
    TlsConfig cfg{.server_name = url.host, .roots = roots, .sessions = sessions};
    auto tls = co_await TlsClient(ctx, std::move(c), std::move(cfg));
    if (!tls) co_return std::unexpected(tls.error());
    c = std::move(*tls);
    reg = CloseOnCancel(ctx, *c);
  }
  std::string wire = FormatRequest(req, url, user_agent);
  if (auto st = co_await c->Write(wire); !st) co_return std::unexpected(st.error());
  auto head = co_await ReadResponseHead(*c);
  if (!head) co_return std::unexpected(head.error());
  out->status = head->status;
  for (const auto& [name, value] : head->headers.entries()) out->headers.push_back({name, value});
  auto framing = ResponseBodyFraming(*head);
  if (!framing) co_return std::unexpected(framing.error());
  if (req.method == "HEAD" || head->status == 204 || head->status == 304) framing->kind = BodyFraming::kNone;
  BodyRead body = co_await ReadBody(*c, *framing, req.limit);
  out->body = std::move(body.data);
  c->Close();
  if (!body.status && !Is(body.status.error(), kErrEOF)) co_return std::unexpected(body.status.error());
  co_return Ok();
}

}  // namespace

Result<HttpAnswer> PoolHttpClient::Do(const Ctx& ctx, const HttpRequest& req) {
  auto url = ParseRequestUrl(req.url);
  if (!url) return std::unexpected(url.error());
  Ctx call = req.timeout.count() > 0 ? Ctx::WithTimeout(ctx, req.timeout) : Ctx::WithCancel(ctx);
  HttpAnswer answer;
  auto done = SpawnFuture(ex_, Exchange(call, req, *url, roots_, sessions_, user_agent_, &answer)).get();
  call.Cancel();
  if (!done) {
    Error err = done.error();
    if (auto cause = call.Err(); cause && Is(*cause, kErrDeadlineExceeded)) {
      err = Error(kErrTimeout).Wrap(req.method + " " + req.url);
    } else {
      err = err.Wrap(req.method + " " + req.url);
    }
    return std::unexpected(err);
  }
  return answer;
}

}  // namespace ambertide::net
