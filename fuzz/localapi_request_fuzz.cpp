// A local API request line as any local process may send it, through the server's read, parse and
// validation path with a backend that answers at once: the reader either completes a line or gives one of
// its codes, and every answer is one compact JSON line whose code is one of the server's or the backend's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/json_read.h"
#include "localapi/protocol.h"
#include "localapi/records_json.h"
#include "localapi/server.h"

namespace ambertide::localapi {
namespace {

#define LOCALAPI_FUZZ_CHECK(cond)                                                        \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Answers every operation at once; a hook check with "refuse" as its first input is refused.
class QuickBackend final : public Backend {
 public:
  Result<std::string> Activity(const Ctx&, SystemTime) override { return std::string("{\"a\": [1]}"); }
  Result<warn::Answered> AnswerWarn(const Ctx&, const WarnIn&) override { return warn::Answered{}; }
  Result<std::string> Bundle(const Ctx&) override { return std::string("zip"); }
  ambertide::Status CheckUpdate(const Ctx&) override { return Ok(); }
  Result<std::string> Diagnostics(const Ctx&) override { return std::string("{}"); }
  ambertide::Status EnrollSignIn(const Ctx&, const SignInIn&) override { return Fail(kErrNotManaged); }
  EventsOut Events(int64_t after) override { return EventsOut{.seq = after}; }
  ambertide::Status Feedback(const Ctx&, const FeedbackIn&) override { return Ok(); }
  Result<HookOut> HookCheck(const Ctx&, const HookIn& in) override {
    if (in.inputs.front() == "refuse") return std::unexpected(RefusedError("refused"));
    HookOut out{.mode = "enforce"};
    for (const auto& s : in.inputs) out.results.push_back(HookResult{.output = s});
    return out;
  }
  ambertide::Status Pause(const Ctx&, const PauseIn&) override { return Fail(RefusedError("invalid_code")); }
  Result<ReportOut> Report(const Ctx&, const ReportIn&) override { return ReportOut{.queued = true}; }
  ambertide::Status Resume(const Ctx&) override { return Ok(); }
  ambertide::Status SignInUser(const Ctx&, const SignInIn&) override { return Fail(kErrDisabled); }
  ambertide::Status SignOutUser(const Ctx&) override { return Ok(); }
  localapi::Status Status(const Ctx&) override { return localapi::Status{.version = "1.0.0"}; }
  ambertide::Status SyncPolicy(const Ctx&) override { return Fail("platform unreachable"); }
  ambertide::Status TrustCA(const Ctx&) override { return Ok(); }
  Result<warn::Warning> Warn(const Ctx&, const WarnIn&) override { return warn::Warning{}; }
};

bool KnownCode(std::string_view code) {
  for (std::string_view c : {kBadRequest, kBusy, kTooLarge, kRateLimited, kNotManaged, kDisabled,
                             kUnavailable, std::string_view("refused"), std::string_view("invalid_code")}) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

int FuzzLocalapiRequest(const uint8_t* data, size_t size) {
  static Server* server = [] {
    auto* s = new Server(std::make_shared<QuickBackend>(), Logger([](std::string_view) {}, LogLevel::kDebug));
    return s;
  }();
  // Each input one second later than the last, so that the rate limits both refuse and allow.
  static std::chrono::steady_clock::time_point now{};
  now += std::chrono::seconds(1);
  server->SetClock([] { return now; });

  std::string_view bytes =
      size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
  // The first byte decides whether a large-request slot is free.
  bool slot_free = size == 0 || (data[0] & 1) == 0;
  RequestReader reader([slot_free] { return slot_free; });
  auto state = RequestReader::State::kMore;
  while (state == RequestReader::State::kMore) {
    size_t n = std::min(reader.NextReadSize(), bytes.size());
    if (n == 0) {
      state = reader.End();
      break;
    }
    state = reader.Feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (state != RequestReader::State::kLine) {
    LOCALAPI_FUZZ_CHECK(state != RequestReader::State::kMore);
    return 0;
  }
  const std::string& line = reader.line();
  LOCALAPI_FUZZ_CHECK(line.find('\n') == std::string::npos || line.find('\n') == line.size() - 1);
  LOCALAPI_FUZZ_CHECK(reader.request_size() <= kMaxRequest || reader.slot_taken());

  Response r = server->Respond(Ctx::Background(), line, Peer{.uid = 1000, .pid = 1});
  std::string encoded = EncodeResponse(r);
  LOCALAPI_FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  LOCALAPI_FUZZ_CHECK(json::Parse(encoded).has_value());
  if (r.ok) {
    LOCALAPI_FUZZ_CHECK(r.error.empty());
    auto req = ParseRequest(line);
    LOCALAPI_FUZZ_CHECK(req.has_value() && ValidRequest(*req));
  } else {
    LOCALAPI_FUZZ_CHECK(r.data.empty() && KnownCode(r.error));
  }
  return 0;
}

}  // namespace ambertide::localapi

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ambertide::localapi::FuzzLocalapiRequest(data, size);
}
