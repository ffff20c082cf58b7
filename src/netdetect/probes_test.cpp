#include "netdetect/probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace ambertide::netdetect {
namespace {

namespace fs = std::filesystem;

config::Config Valid(std::vector<std::string> hosts, std::vector<int64_t> ports) {
  config::Config c;
  c.ForwardProxy = "http://proxy.example:3128";
  c.Key = "at_devicekey";
  c.Hosts = std::move(hosts);
  c.Ports = std::move(ports);
  EXPECT_TRUE(c.Validate());
  return c;
}

TEST(ProbesTest, TrustedProbeTarget) {
  struct Case {
    std::vector<std::string> hosts;
    std::vector<int64_t> ports;
    std::string host;
    std::string address;
  };
  const Case cases[] = {
      {{"*.ai.example", "API.OpenAI.com.", "chat.example"}, {}, "api.openai.com", "api.openai.com:443"},
      {{"localhost"}, {8443, 443}, "localhost", "localhost:443"},
      {{"localhost"}, {8443, 9443}, "localhost", "localhost:8443"},
  };
  for (const auto& c : cases) {
    auto t = TrustedProbeTarget(Valid(c.hosts, c.ports));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->address, c.address);
  }
  auto none = TrustedProbeTarget(Valid({"*.ai.example"}, {}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoProbeHost));
  EXPECT_EQ(none.error().text(), "trusted network: no steered host to verify with");
}

TEST(ProbesTest, ManagedCaptiveProbeURL) {
  fs::path root = fs::temp_directory_path() / ("netdetect-probes-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  auto reg = platform::OpenFileRegistry(root);
  platform::RegKey policy{.path = "SOFTWARE\\Policies\\Ambertide\\Agent"};
  platform::RegKey installer{.path = "SOFTWARE\\Ambertide\\Agent"};

  auto got = ManagedCaptiveProbeURL(*reg);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  ASSERT_TRUE(
      reg->Set(installer, "captiveportalprobeurl", platform::RegistryValue::Sz("http://i.example/ok")));
  got = ManagedCaptiveProbeURL(*reg);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "http://i.example/ok");

  ASSERT_TRUE(
      reg->Set(policy, "CaptivePortalProbeURL", platform::RegistryValue::Sz("https://p.example:8080/x")));
  got = ManagedCaptiveProbeURL(*reg);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "https://p.example:8080/x");

  for (const char* bad : {"file:///etc/passwd", "p.example/x", "http:///x", "http://p.example/a b"}) {
    ASSERT_TRUE(reg->Set(policy, "CaptivePortalProbeURL", platform::RegistryValue::Sz(bad)));
    got = ManagedCaptiveProbeURL(*reg);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "CaptivePortalProbeURL: must be an http or https URL with a host");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ambertide::netdetect
