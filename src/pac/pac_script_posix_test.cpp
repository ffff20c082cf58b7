// The PAC script itself, run by node through the shell, agrees with HostSet::Match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "pac/pac.h"
#include "securedir/test_dir.h"

namespace ambertide::pac {
namespace {

namespace fs = std::filesystem;

std::string Shell(const fs::path& p) { return std::string("'").append(p.string()).append("'"); }

TEST(PacScriptTest, AgreesWithHostSetMatch) {
  TestDir dir;
  const fs::path version = dir.path() / "version.txt";
  if (std::system(("node --version > " + Shell(version) + " 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "node is not installed";
  }

  auto set = config::NewHostSet({"api.example.com", "*.corp.example", "Chat.Example.", "*.a.b.c"});
  ASSERT_TRUE(set);
  const std::vector<std::string> keep = {"keep.corp.example"};
  const std::vector<std::string> hosts = {
      "api.example.com",
      "API.EXAMPLE.COM",
      "api.example.com.",
      "www.api.example.com",
      "chat.example",
      "CHAT.example.",
      "corp.example",
      "a.corp.example",
      "A.B.Corp.Example.",
      "xcorp.example",
      "keep.corp.example",
      "KEEP.Corp.Example.",
      "sub.keep.corp.example",
      "x.a.b.c",
      "a.b.c",
      "b.c",
      "other.example",
      "example",
      "",
      ".",
      "corp.example.evil",
  };
  const std::string pac = RenderExcept("127.0.0.1:3129", set->Entries(), keep, false);

  json::Writer w;
  w.BeginArray();
  for (const auto& h : hosts) w.String(h);
  w.EndArray();
  const fs::path pac_file = dir.Write("proxy.pac", pac);
  const fs::path hosts_file = dir.Write("hosts.json", w.str());
  const fs::path script = dir.Write("run.js", R"(
const fs = require("fs");
const src = fs.readFileSync(process.argv[2], "utf8");
const hosts = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const find = new Function(src + "\nreturn FindProxyForURL;")();
process.stdout.write(JSON.stringify(hosts.map((h) => find("https://" + h + "/", h))));
)");
  const fs::path out = dir.path() / "out.json";
  const std::string cmd =
      "node " + Shell(script) + " " + Shell(pac_file) + " " + Shell(hosts_file) + " > " + Shell(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  auto answers = json::Parse(text.str());
  ASSERT_TRUE(answers) << text.str();
  ASSERT_TRUE(answers->is_array());
  ASSERT_EQ(answers->get_array().size(), hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string normalized = config::NormalizeHost(hosts[i]);
    const bool kept = std::find(keep.begin(), keep.end(), normalized) != keep.end();
    const bool want_proxy = set->Match(hosts[i]) && !kept;
    EXPECT_EQ(answers->get_array()[i].as_string(), want_proxy ? "PROXY 127.0.0.1:3129" : "DIRECT")
        << "host " << json::QuoteString(hosts[i]);
  }
}

}  // namespace
}  // namespace ambertide::pac
