#include "localapi/client.h"

#include <boost/json/value.hpp>
#include <functional>

#include "base/base64.h"
#include "base/json_read.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "warn/warning_json.h"

namespace ambertide::localapi {

namespace bj = boost::json;
using Outcome = ambertide::Status;

namespace {

constexpr auto kDefaultCallTimeout = std::chrono::seconds(30);
constexpr size_t kAnswerChunk = 65536;

using Decoder = std::function<Outcome(const bj::value&)>;

// The error of a failed exchange: the time-out when a deadline ended it, the context's own error when it
// was cancelled.
Error ExchangeError(const Ctx& ctx, const Error& err, std::string_view what) {
  if (auto e = ctx.Err()) {
    if (!Is(*e, kErrDeadlineExceeded)) return *e;
    return Error(platform::kErrIpcTimeout).Wrap(what);
  }
  return err.Wrap(what);
}

// Reads up to and including the first line feed; the end of the stream after at least one byte ends the
// answer too.
Result<std::string> ReadAnswer(const Ctx& ctx, platform::IpcClientConn& conn) {
  std::string answer;
  for (;;) {
    size_t old = answer.size();
    if (old >= kMaxAnswer) return Fail("read answer: longer than " + std::to_string(kMaxAnswer) + " bytes");
    answer.resize(old + std::min(kAnswerChunk, kMaxAnswer - old));
    auto n = conn.Read(std::span<char>(answer.data() + old, answer.size() - old));
    if (!n) {
      answer.resize(old);
      if (Is(n.error(), platform::kErrIpcEOF) && !answer.empty() && !ctx.Done()) return answer;
      return std::unexpected(ExchangeError(ctx, n.error(), "read answer"));
    }
    answer.resize(old + *n);
    if (size_t lf = answer.find('\n', old); lf != std::string::npos) {
      answer.resize(lf + 1);
      return answer;
    }
  }
}

Outcome Exchange(const Ctx& ctx, std::string_view name, const Request& req, const Decoder* decode) {
  auto conn = Dial(ctx, name);
  if (!conn) return std::unexpected(conn.error());
  platform::IpcClientConn& c = **conn;
  // Declared after the connection: unregistered (and never running) before the connection goes.
  CancelRegistration abort_on_cancel = ctx.OnCancel([&c] { c.Abort(); });
  c.SetDeadline(ctx.Deadline().value_or(platform::IpcClock::now() + kDefaultCallTimeout));

  std::string line = EncodeRequest(req);
  line.push_back('\n');
  if (auto st = c.Write(line); !st) return std::unexpected(ExchangeError(ctx, st.error(), "write request"));
  auto answer = ReadAnswer(ctx, c);
  if (!answer) return std::unexpected(answer.error());

  auto v = json::Parse(*answer);
  if (!v) return std::unexpected(v.error().Wrap("decode answer"));
  if (!v->is_object()) return Fail("decode answer: not an object");
  const bj::object& obj = v->get_object();
  const bj::value* ok = obj.if_contains("ok");
  if (ok != nullptr && !ok->is_bool() && !ok->is_null())
    return Fail("decode answer: \"ok\" is not a boolean");
  if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) {
    std::string code;
    if (const bj::value* e = obj.if_contains("error"); e != nullptr && e->is_string()) code = e->get_string();
    return std::unexpected(CallError(std::move(code)));
  }
  if (decode == nullptr) return Ok();
  const bj::value* data = obj.if_contains("data");
  if (data == nullptr) return Fail("decode answer: no data");
  if (data->is_null()) return Ok();
  if (auto st = (*decode)(*data); !st) return std::unexpected(st.error().Wrap("decode answer"));
  return Ok();
}

// Decodes into a copy first, so that out is only written on success.
template <class T>
Outcome CallInto(const Ctx& ctx, std::string_view name, const Request& req, T* out,
                 Outcome (*decode)(const bj::value&, T*)) {
  T tmp{};
  Decoder d = [&tmp, decode](const bj::value& v) { return decode(v, &tmp); };
  if (auto st = Exchange(ctx, name, req, &d); !st) return st;
  *out = std::move(tmp);
  return Ok();
}

Outcome DecodeBundle(const bj::value& v, BundleOut* out) {
  if (!v.is_string()) return std::unexpected(json::TypeError(v, "data", "string"));
  auto bytes = Base64Decode(v.get_string());
  if (!bytes) return std::unexpected(bytes.error());
  out->bytes = std::move(*bytes);
  return Ok();
}

Outcome DecodeValue(const bj::value& v, bj::value* out) {
  *out = v;
  return Ok();
}

}  // namespace

Result<std::unique_ptr<platform::IpcClientConn>> Dial(const Ctx& ctx, std::string_view name) {
  return platform::DialIpc(ctx, name);
}

bool MayConnect(std::string_view user) { return platform::IpcMayConnect(user); }

Outcome Call(const Ctx& ctx, std::string_view name, const Request& req) {
  return Exchange(ctx, name, req, nullptr);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, Status* out) {
  return CallInto(ctx, name, req, out, DecodeStatus);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, EventsOut* out) {
  return CallInto(ctx, name, req, out, DecodeEventsOut);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, ReportOut* out) {
  return CallInto(ctx, name, req, out, DecodeReportOut);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, HookOut* out) {
  return CallInto(ctx, name, req, out, DecodeHookOut);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, warn::Warning* out) {
  return CallInto(ctx, name, req, out, warn::DecodeWarning);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, warn::Answered* out) {
  return CallInto(ctx, name, req, out, warn::DecodeAnswered);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, BundleOut* out) {
  return CallInto(ctx, name, req, out, DecodeBundle);
}
Outcome Call(const Ctx& ctx, std::string_view name, const Request& req, bj::value* out) {
  return CallInto(ctx, name, req, out, DecodeValue);
}

}  // namespace ambertide::localapi
