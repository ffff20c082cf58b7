// ambertide-devcloud for tests: starts the real binary on ephemeral loopback ports in a test's
// directory, reads its ports back, and drives it through its control API.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/process.h"
#include "harness/temp_dir.h"

namespace ambertide::harness {

// The device key every test devcloud knows unless told otherwise.
inline constexpr std::string_view kTestKey = "at_test_device_key";
// The platform API's device that holds kTestKey, and the enrollment token it accepts, unless told otherwise.
inline constexpr std::string_view kTestDeviceId = "dev-test";
inline constexpr std::string_view kTestEnrollToken = "tok-test-enroll";

struct DevCloudOptions {
  std::vector<std::string> keys = {std::string(kTestKey)};
  std::vector<std::string> maps;  // "host[:port]=address[:port]"
  bool tls_proxy = false;
  bool origin = true;
  bool api = true;  // the platform API face
  bool network = true;  // the device's network face (devcloud/network_face.h)
  std::vector<std::string> enroll_tokens = {std::string(kTestEnrollToken)};
  // "id=key": devices the platform API knows from the start (their keys are forward-proxy keys too).
  std::vector<std::string> devices = {std::string(kTestDeviceId) + "=" + std::string(kTestKey)};
  std::vector<std::string> extra_args;
};

struct AppBlockSpec {
  std::string app;
  std::string app_key;
  std::string alternative;
};

class DevCloud {
 public:
  // Starts the binary with its state in dir/devcloud and waits for its ready line.
  static Result<std::unique_ptr<DevCloud>> Start(const std::filesystem::path& dir,
                                                 const DevCloudOptions& opts = {});

  uint16_t proxy_port() const { return proxy_port_; }
  uint16_t control_port() const { return control_port_; }
  uint16_t origin_port() const { return origin_port_; }
  uint16_t api_port() const { return api_port_; }
  // The device's network: the organization's inspecting TLS origin and the captive-portal detection page.
  uint16_t network_port() const { return network_port_; }
  // The platform API's base URL, the agent's "server": plain HTTP on loopback.
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(api_port_); }
  // The same face over HTTPS, with a certificate of the CA for localhost and 127.0.0.1.
  std::string api_tls_url() const { return "https://127.0.0.1:" + std::to_string(api_port_); }
  // "http://127.0.0.1:<port>", or https with -tls-proxy: the agent's "forward_proxy".
  std::string proxy_url() const;
  std::string origin_address() const { return "127.0.0.1:" + std::to_string(origin_port_); }
  // The CA that signs the origin's and the TLS proxy's certificates.
  std::filesystem::path ca_pem() const { return state_dir_ / "ca.pem"; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  ChildProcess& process() { return *process_; }

  // A control call that must answer 200; returns the JSON answer.
  Result<boost::json::value> Control(std::string_view method, std::string_view path,
                                     std::string_view body = "");
  Status AddKeys(const std::vector<std::string>& keys);
  Status RemoveKeys(const std::vector<std::string>& keys);
  Status BlockApp(std::string_view host, const AppBlockSpec& app);
  Status UnblockApp(std::string_view host);
  // Routes CONNECTs for from ("host" or "host:port") to the address.
  Status MapHost(std::string_view from, std::string_view to);
  // Routes host:443 to the TLS origin.
  Status MapToOrigin(std::string_view host) { return MapHost(std::string(host) + ":443", origin_address()); }
  // A /control/fault body, e.g. R"({"down":true})".
  Status Fault(std::string_view json_body);
  Result<boost::json::object> Stats();
  // The counters once pred holds for them (they are updated just after a tunnel ends, so a client can see
  // its end a moment before they do).
  Result<boost::json::object> StatsWhen(const std::function<bool(const boost::json::object&)>& pred,
                                        Duration timeout = 5s);

  // ---- platform API (see devcloud/platform_control.h for the bodies) ----
  // A /control/enroll body, e.g. R"({"hosts":null})"; answers the enrollment settings.
  Result<boost::json::object> EnrollControl(std::string_view json_body);
  Status AddEnrollTokens(const std::vector<std::string>& tokens);
  Status RemoveEnrollTokens(const std::vector<std::string>& tokens);
  // A user access token that sign-in enrollment accepts for that e-mail address.
  Status AddAccessToken(std::string_view token, std::string_view email);
  // One of the enrollment faults ("oversized", "malformed", "missing_key", ...); "" clears it.
  Status EnrollFault(std::string_view fault);

  Status AddDevice(std::string_view id, std::string_view key);
  // By device id or key: the API then answers 401 "invalid_device_key" and the forward proxy 407.
  Status RevokeDevice(std::string_view id_or_key);
  Status RestoreDevice(std::string_view id_or_key);
  // The known devices by id, with their last heartbeat report.
  Result<boost::json::object> Devices();

  // GET /control/policy: "document", "revision", "version", "served_version", "public_key", counters.
  Result<boost::json::object> Policy();
  // A /control/policy body, e.g. R"({"document":{"allow_pause":false}})"; answers like Policy().
  Result<boost::json::object> PolicyControl(std::string_view json_body);
  // Merges the members of a JSON object into the policy document (null removes one): a new revision.
  Status MergePolicy(std::string_view document_json);
  // One of the policy faults ("bad_signature", "replay", ...); "" clears it.
  Status PolicyFault(std::string_view fault);
  // Base64 of the Ed25519 key that verifies the policy (the enrollment's "policy_public_key").
  Result<std::string> PolicyPublicKey();

  // A /control/heartbeat body; answers the heartbeat settings and the last report.
  Result<boost::json::object> HeartbeatControl(std::string_view json_body);
  // Members (a JSON object) of every following heartbeat answer, or of the next one only.
  Status SetHeartbeatAnswer(std::string_view members_json);
  Status HeartbeatAnswerOnce(std::string_view members_json);
  // GET /control/heartbeat: "received", "last" {"device_id","at","report"}, "answer", "once", "refuse".
  Result<boost::json::object> Heartbeats();
  // Heartbeats() once pred holds for it, e.g. a number received.
  Result<boost::json::object> HeartbeatsWhen(const std::function<bool(const boost::json::object&)>& pred,
                                             Duration timeout = 10s);

 private:
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path state_dir_;
  bool tls_proxy_ = false;
  uint16_t proxy_port_ = 0;
  uint16_t control_port_ = 0;
  uint16_t origin_port_ = 0;
  uint16_t api_port_ = 0;
  uint16_t network_port_ = 0;
};

// A test with its own temporary directory and a running devcloud.
class DevCloudTest : public ::testing::Test {
 protected:
  virtual DevCloudOptions CloudOptions() const { return {}; }
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;
  std::unique_ptr<DevCloud> cloud_;
};

}  // namespace ambertide::harness
