#include "harness/devcloud.h"

#include "base/json_read.h"
#include "base/json_writer.h"
#include "harness/binaries.h"
#include "harness/net.h"

namespace ambertide::harness {

namespace {

Result<uint16_t> PortOf(const boost::json::object& ports, std::string_view face) {
  const auto* v = ports.if_contains(face);
  if (v == nullptr || !v->is_int64()) return Fail("ready line without the " + std::string(face) + " port");
  return static_cast<uint16_t>(v->as_int64());
}

std::string StringList(const std::vector<std::string>& items) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  return w.Take();
}

}  // namespace

Result<std::unique_ptr<DevCloud>> DevCloud::Start(const std::filesystem::path& dir,
                                                  const DevCloudOptions& opts) {
  auto cloud = std::make_unique<DevCloud>();
  cloud->state_dir_ = dir / "devcloud";
  cloud->tls_proxy_ = opts.tls_proxy;
  ProcessOptions po;
  po.program = DevcloudBinary();
  po.name = "devcloud";
  po.log_dir = dir;
  po.args = {"-listen-proxy",   "127.0.0.1:0",
             "-listen-control", "127.0.0.1:0",
             "-listen-origin",  opts.origin ? "127.0.0.1:0" : "",
             "-listen-api",     opts.api ? "127.0.0.1:0" : "",
             "-listen-network", opts.network ? "127.0.0.1:0" : "",
             "-state-dir",      cloud->state_dir_.string(),
             "-threads",        "2"};
  for (const auto& k : opts.keys) po.args.insert(po.args.end(), {"-key", k});
  for (const auto& m : opts.maps) po.args.insert(po.args.end(), {"-map", m});
  for (const auto& t : opts.enroll_tokens) po.args.insert(po.args.end(), {"-enroll-token", t});
  for (const auto& d : opts.devices) po.args.insert(po.args.end(), {"-device", d});
  if (opts.tls_proxy) po.args.push_back("-tls-proxy");
  po.args.insert(po.args.end(), opts.extra_args.begin(), opts.extra_args.end());
  auto p = ChildProcess::Start(std::move(po));
  if (!p) return Fail(p.error());
  cloud->process_ = std::move(*p);

  constexpr std::string_view kReady = "devcloud ready ";
  auto line = cloud->process_->WaitForStdoutPrefix(kReady, 30s);
  if (!line) return Fail("devcloud did not get ready\n" + cloud->process_->Transcript());
  auto ports = json::Parse(std::string_view(*line).substr(kReady.size()));
  if (!ports || !ports->is_object()) return Fail("bad ready line: " + *line);
  auto proxy = PortOf(ports->as_object(), "proxy");
  auto control = PortOf(ports->as_object(), "control");
  if (!proxy || !control) return Fail("bad ready line: " + *line);
  cloud->proxy_port_ = *proxy;
  cloud->control_port_ = *control;
  if (opts.origin) {
    auto origin = PortOf(ports->as_object(), "origin");
    if (!origin) return Fail(origin.error());
    cloud->origin_port_ = *origin;
  }
  if (opts.api) {
    auto api = PortOf(ports->as_object(), "api");
    if (!api) return Fail(api.error());
    cloud->api_port_ = *api;
  }
  if (opts.network) {
    auto network = PortOf(ports->as_object(), "network");
    if (!network) return Fail(network.error());
    cloud->network_port_ = *network;
  }
  return cloud;
}

std::string DevCloud::proxy_url() const {
  return std::string(tls_proxy_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(proxy_port_);
}

Result<boost::json::value> DevCloud::Control(std::string_view method, std::string_view path,
                                             std::string_view body) {
  auto r = HttpCall(control_port_, method, path, body, {{"Content-Type", "application/json"}});
  if (!r) return Fail(r.error().Wrap(std::string(method) + " " + std::string(path)));
  if (r->status != 200) {
    return Fail(std::string(method) + " " + std::string(path) + ": status " + std::to_string(r->status) +
                ": " + r->body);
  }
  return json::Parse(r->body);
}

Status DevCloud::AddKeys(const std::vector<std::string>& keys) {
  auto r = Control("POST", "/control/keys", R"({"add":)" + StringList(keys) + "}");
  return r ? Ok() : Status(Fail(r.error()));
}

Status DevCloud::RemoveKeys(const std::vector<std::string>& keys) {
  auto r = Control("POST", "/control/keys", R"({"remove":)" + StringList(keys) + "}");
  return r ? Ok() : Status(Fail(r.error()));
}

Status DevCloud::BlockApp(std::string_view host, const AppBlockSpec& app) {
  json::Writer w;
  w.BeginObject().Key("add").BeginObject().Key(host).BeginObject();
  w.Key("app").String(app.app).Key("app_key").String(app.app_key).Key("alternative").String(app.alternative);
  w.EndObject().EndObject().EndObject();
  auto r = Control("POST", "/control/apps", w.str());
  return r ? Ok() : Status(Fail(r.error()));
}

Status DevCloud::UnblockApp(std::string_view host) {
  auto r = Control("POST", "/control/apps", R"({"remove":)" + StringList({std::string(host)}) + "}");
  return r ? Ok() : Status(Fail(r.error()));
}

Status DevCloud::MapHost(std::string_view from, std::string_view to) {
  json::Writer w;
  w.BeginObject().Key("add").BeginObject().Key(from).String(to).EndObject().EndObject();
  auto r = Control("POST", "/control/hosts", w.str());
  return r ? Ok() : Status(Fail(r.error()));
}

Status DevCloud::Fault(std::string_view json_body) {
  auto r = Control("POST", "/control/fault", json_body);
  return r ? Ok() : Status(Fail(r.error()));
}

Result<boost::json::object> DevCloud::Stats() {
  auto r = Control("GET", "/control/stats");
  if (!r) return Fail(r.error());
  if (!r->is_object()) return Fail("stats: not an object");
  return std::move(r->as_object());
}

Result<boost::json::object> DevCloud::StatsWhen(const std::function<bool(const boost::json::object&)>& pred,
                                                Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = Stats();
    if (!s) return s;
    if (pred(*s)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return Fail("stats never matched: " + json::Write(*s));
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

Result<boost::json::object> AsObject(Result<boost::json::value> v, std::string_view what) {
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(std::string(what) + ": not an object");
  return std::move(v->as_object());
}

Status AsStatus(const Result<boost::json::value>& r) { return r ? Ok() : Status(Fail(r.error())); }

// {"<member>": <value>} with value already encoded.
std::string Wrap(std::string_view member, std::string_view encoded) {
  json::Writer w;
  w.BeginObject().Key(member).Raw(encoded).EndObject();
  return w.Take();
}

std::string FaultBody(std::string_view fault) {
  json::Writer w;
  w.BeginObject().Key("fault");
  fault.empty() ? w.Null() : w.String(fault);
  w.EndObject();
  return w.Take();
}

Result<boost::json::object> WaitFor(const std::function<Result<boost::json::object>()>& get,
                                    const std::function<bool(const boost::json::object&)>& pred,
                                    Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = get();
    if (!s) return s;
    if (pred(*s)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return Fail("never matched: " + json::Write(*s));
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

Result<boost::json::object> DevCloud::EnrollControl(std::string_view json_body) {
  return AsObject(Control("POST", "/control/enroll", json_body), "enroll");
}

Status DevCloud::AddEnrollTokens(const std::vector<std::string>& tokens) {
  return AsStatus(Control("POST", "/control/enroll", Wrap("tokens", Wrap("add", StringList(tokens)))));
}

Status DevCloud::RemoveEnrollTokens(const std::vector<std::string>& tokens) {
  return AsStatus(Control("POST", "/control/enroll", Wrap("tokens", Wrap("remove", StringList(tokens)))));
}

Status DevCloud::AddAccessToken(std::string_view token, std::string_view email) {
  json::Writer w;
  w.BeginObject().Key(token).String(email).EndObject();
  return AsStatus(Control("POST", "/control/enroll", Wrap("access_tokens", Wrap("add", w.str()))));
}

Status DevCloud::EnrollFault(std::string_view fault) {
  return AsStatus(Control("POST", "/control/enroll", FaultBody(fault)));
}

Status DevCloud::AddDevice(std::string_view id, std::string_view key) {
  json::Writer w;
  w.BeginObject().Key(id).String(key).EndObject();
  return AsStatus(Control("POST", "/control/devices", Wrap("add", w.str())));
}

Status DevCloud::RevokeDevice(std::string_view id_or_key) {
  return AsStatus(Control("POST", "/control/devices", Wrap("revoke", StringList({std::string(id_or_key)}))));
}

Status DevCloud::RestoreDevice(std::string_view id_or_key) {
  return AsStatus(Control("POST", "/control/devices", Wrap("restore", StringList({std::string(id_or_key)}))));
}

Result<boost::json::object> DevCloud::Devices() {
  auto r = AsObject(Control("GET", "/control/devices"), "devices");
  if (!r) return r;
  const auto* devices = r->if_contains("devices");
  if (devices == nullptr || !devices->is_object()) return Fail("devices: no devices object");
  return devices->as_object();
}

Result<boost::json::object> DevCloud::Policy() {
  return AsObject(Control("GET", "/control/policy"), "policy");
}

Result<boost::json::object> DevCloud::PolicyControl(std::string_view json_body) {
  return AsObject(Control("POST", "/control/policy", json_body), "policy");
}

Status DevCloud::MergePolicy(std::string_view document_json) {
  return AsStatus(Control("POST", "/control/policy", Wrap("document", document_json)));
}

Status DevCloud::PolicyFault(std::string_view fault) {
  return AsStatus(Control("POST", "/control/policy", FaultBody(fault)));
}

Result<std::string> DevCloud::PolicyPublicKey() {
  auto p = Policy();
  if (!p) return Fail(p.error());
  const auto* key = p->if_contains("public_key");
  if (key == nullptr || !key->is_string()) return Fail("policy: no public_key");
  return std::string(key->as_string());
}

Result<boost::json::object> DevCloud::HeartbeatControl(std::string_view json_body) {
  return AsObject(Control("POST", "/control/heartbeat", json_body), "heartbeat");
}

Status DevCloud::SetHeartbeatAnswer(std::string_view members_json) {
  return AsStatus(Control("POST", "/control/heartbeat", Wrap("answer", members_json)));
}

Status DevCloud::HeartbeatAnswerOnce(std::string_view members_json) {
  return AsStatus(Control("POST", "/control/heartbeat", Wrap("once", members_json)));
}

Result<boost::json::object> DevCloud::Heartbeats() {
  return AsObject(Control("GET", "/control/heartbeat"), "heartbeat");
}

Result<boost::json::object> DevCloud::HeartbeatsWhen(
    const std::function<bool(const boost::json::object&)>& pred, Duration timeout) {
  return WaitFor([this] { return Heartbeats(); }, pred, timeout);
}

void DevCloudTest::SetUp() {
  auto c = DevCloud::Start(dir_.path(), CloudOptions());
  ASSERT_TRUE(c) << c.error().text();
  cloud_ = std::move(*c);
}

void DevCloudTest::TearDown() {
  if (!cloud_) return;
  // A clean stop is part of every test: it also lets a sanitizer build report what it found.
  if (cloud_->process().Running()) {
    EXPECT_EQ(cloud_->process().Stop(10s), 0) << "devcloud did not stop cleanly";
  }
  for (const auto& line : cloud_->process().Lines(Stream::kStderr)) {
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
  }
  if (HasFailure()) std::cerr << cloud_->process().Transcript();
  cloud_.reset();
}

}  // namespace ambertide::harness
