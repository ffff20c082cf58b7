#include "diag/bundle.h"

#include <boost/json/value.hpp>
#include <deque>
#include <fstream>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "diag/zip.h"

namespace ambertide::diag {

namespace bj = boost::json;
namespace fs = std::filesystem;

const std::string_view kReadme =
    "Ambertide diagnostics\n"
    "\n"
    "diagnostics.json  the agent's protection checks, versions, policy version, steered host names and\n"
    "                  a network summary (interface names and state, no addresses)\n"
    "logs/agent.log    the agent's log from the last 24 hours\n"
    "\n"
    "Never included: prompts, files, request or response bodies, browsing history, URL paths, the\n"
    "device key or the uninstall secret. URLs are cut to their scheme and host.\n";

std::vector<Interface> NetworkSummary(const std::vector<platform::InterfaceSummary>& all) {
  std::vector<Interface> out;
  for (const auto& i : all) {
    if (i.loopback) continue;
    out.push_back({.name = i.name, .up = i.up, .ipv4 = i.ipv4, .ipv6 = i.ipv6});
  }
  return out;
}

Result<std::string> Summary(const BundleInput& in, SystemTime now) {
  bj::value status;  // null
  if (!in.status_json.empty()) {
    auto parsed = json::Parse(in.status_json);
    if (!parsed) return Fail(parsed.error().Wrap("diag: status"));
    status = std::move(*parsed);
    // End-user messages are the organization's texts, not the device's state.
    if (status.is_object()) status.get_object().erase("end_user_messages");
  }
  auto listed = in.interfaces ? in.interfaces() : platform::ListInterfaces();
  std::vector<Interface> network = listed ? NetworkSummary(*listed) : std::vector<Interface>{};

  // Keys in byte order, as written from a key-to-value map.
  json::Writer w(json::WriteOptions{.indent = 2});
  w.BeginObject();
  w.Key("arch").String("amd64");
  w.Key("generated_at").String(FormatRFC3339Nano(now));
  w.Key("listen").String(in.listen);
  w.Key("network").BeginArray();
  for (const auto& i : network) {
    w.BeginObject();
    w.Key("name").String(i.name);
    w.Key("up").Bool(i.up);
    w.Key("ipv4").Bool(i.ipv4);
    w.Key("ipv6").Bool(i.ipv6);
    w.EndObject();
  }
  w.EndArray();
  w.Key("os").String("windows");
  w.Key("status").Value(status);
  w.Key("steered_hosts").BeginArray();
  for (const auto& h : in.steered_hosts) w.String(h);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string ReadLogTail(const fs::path& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0) return "";
  bool cut = static_cast<uint64_t>(size) > max_bytes;
  std::streamoff from = cut ? size - static_cast<std::streamoff>(max_bytes) : 0;
  in.seekg(from);
  std::string data(static_cast<size_t>(size - from), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.gcount() <= 0) return "";
  data.resize(static_cast<size_t>(in.gcount()));
  if (cut) {
    size_t nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  return data;
}

namespace {

// Whether a log line is older than since by its JSON "time"; lines without a readable one are kept.
bool Older(std::string_view line, SystemTime since) {
  if (line.empty() || line.front() != '{') return false;
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return false;
  const bj::value* t = v->get_object().if_contains("time");
  if (t == nullptr || !t->is_string()) return false;
  auto when = ParseRFC3339(t->get_string());
  return when && *when < since;
}

}  // namespace

std::string RecentLines(std::string_view log, SystemTime since, size_t budget) {
  std::deque<std::string_view> kept;
  size_t total = 0;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    if (Older(line, since)) continue;
    kept.push_back(line);
    total += line.size() + 1;
  }
  while (total > budget && !kept.empty()) {
    total -= kept.front().size() + 1;
    kept.pop_front();
  }
  std::string out;
  out.reserve(total);
  for (auto line : kept) out.append(line).push_back('\n');
  return out;
}

Result<std::string> Build(const BundleInput& in) {
  SystemTime now = in.now.value_or(std::chrono::system_clock::now());
  auto summary = Summary(in, now);
  if (!summary) return std::unexpected(summary.error());

  std::string log = in.log_file.empty() ? std::string() : ReadLogTail(in.log_file);
  if (log.empty() && in.ring != nullptr) log = in.ring->Snapshot();
  size_t budget = summary->size() < kContentBudget ? kContentBudget - summary->size() : 0;
  std::string recent = RecentLines(log, now - kLogWindow, budget);
  log.clear();
  log.shrink_to_fit();

  std::vector<ZipEntry> entries;
  entries.push_back({.name = std::string(kReadmeName), .data = in.scrubber.Scrub(kReadme)});
  entries.push_back({.name = std::string(kSummaryName), .data = in.scrubber.Scrub(*summary)});
  entries.push_back({.name = std::string(kLogName), .data = in.scrubber.Scrub(recent)});
  auto zip = WriteZip(entries, now);
  if (!zip) return Fail(zip.error().Wrap("diag"));
  if (zip->size() > in.max_bytes) return Fail("diag: bundle is " + std::to_string(zip->size()) + " bytes");
  return zip;
}

Result<std::string> Build(std::string_view status_json, const std::vector<std::string>& steered_hosts,
                          std::string_view listen, const LogRing* ring, const fs::path& log_file,
                          const Scrubber& scrubber, std::optional<SystemTime> now) {
  return Build(BundleInput{.status_json = std::string(status_json),
                           .steered_hosts = steered_hosts,
                           .listen = std::string(listen),
                           .ring = ring,
                           .log_file = log_file,
                           .scrubber = scrubber,
                           .now = now});
}

}  // namespace ambertide::diag
