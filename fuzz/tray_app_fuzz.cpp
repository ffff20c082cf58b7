// Fuzzes the tray's page operations: the page names an operation and passes one string (outside input from
// the page), and the agent's answers are outside input too. The input is "op\0arg\0answer": every agent
// call is answered with the answer text as JSON data (or, when it is not JSON, as a refusal with that
// code). Handle must answer every input with a Reply whose JSON parses.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/json_read.h"
#include "fuzz_support.h"
#include "localapi/client.h"
#include "tray/app/app.h"

int FuzzTrayApp(const uint8_t* data, size_t size) {
  using namespace ambertide;
  std::string_view in = fuzz::Text(data, size);
  auto cut = [&in]() {
    size_t z = in.find('\0');
    std::string_view part = in.substr(0, z);
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
    return std::string(part);
  };
  std::string op = cut(), arg = cut(), answer(in);
  tray::app::App app;
  app.OSLang = "en";
  app.Now = [] { return SystemTime{} + std::chrono::hours(24 * 365 * 55); };
  // Exports go nowhere: an empty folder name makes saving fail before anything is written.
  app.Downloads = std::filesystem::path();
  app.Call = [&answer](const Ctx&, const localapi::Request&) -> Result<boost::json::value> {
    auto v = json::Parse(answer);
    if (v) return *v;
    return std::unexpected(localapi::CallError(answer.substr(0, 64)));
  };
  tray::app::Reply r = app.Handle(Ctx::Background(), op, arg);
  FUZZ_CHECK(json::Parse(tray::app::EncodeReply(r)).has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzTrayApp(data, size); }
