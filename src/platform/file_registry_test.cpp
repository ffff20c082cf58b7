#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "securedir/test_dir.h"

namespace ambertide::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "machine";
    reg_ = OpenFileRegistry(root_);
  }

  fs::path File() const { return root_ / "registry.json"; }
  void Seed(std::string_view text) {
    fs::create_directories(root_);
    std::ofstream(File(), std::ios::binary) << text;
  }
  std::string Contents() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TestDir dir_;
  fs::path root_;
  std::unique_ptr<Registry> reg_;
};

const RegKey kAgentKey{RegRoot::kLocalMachine, RegView::k64, "SOFTWARE\\Ambertide\\Agent"};

TEST_F(RegistryTest, EveryKindRoundTripsThroughTheFile) {
  const std::pair<std::string, RegistryValue> values[] = {
      {"Sz", RegistryValue::Sz("https://platform.example")},
      {"Expand", RegistryValue::ExpandSz("%ProgramData%\\Ambertide")},
      {"Multi", RegistryValue::MultiSz({"a", "", "c"})},
      {"Bin", RegistryValue::Binary(std::string("\x46\x00\x00\x00\xff", 5))},
      {"Dword", RegistryValue::Dword(0xffffffffu)},
      {"Qword", RegistryValue::Qword(UINT64_MAX)},
      {"Empty", RegistryValue::Sz("")},
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(reg_->Set(kAgentKey, name, value)) << name;

  auto fresh = OpenFileRegistry(root_);  // nothing is cached: everything comes back from the file
  for (const auto& [name, value] : values) {
    auto got = fresh->Get(kAgentKey, name);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value()) << name;
    EXPECT_EQ(**got, value) << name;
  }
  EXPECT_THAT(fresh->ValueNames(kAgentKey).value(),
              ElementsAre("Sz", "Expand", "Multi", "Bin", "Dword", "Qword", "Empty"));
}

TEST_F(RegistryTest, WritesTheDocumentedFormat) {
  ASSERT_TRUE(reg_->Set(kAgentKey, "Server", RegistryValue::Sz("https://p.example")));
  ASSERT_TRUE(reg_->Set(kAgentKey, "TrustCA", RegistryValue::Dword(1)));
  RegKey user{RegRoot::kCurrentUser, RegView::k32, "SOFTWARE\\Classes\\x"};
  ASSERT_TRUE(reg_->Set(user, "", RegistryValue::Binary("ab")));
  EXPECT_EQ(Contents(), R"({
  "HKLM": {
    "64": {
      "SOFTWARE\\Ambertide\\Agent": {
        "Server": {
          "kind": "sz",
          "str": "https://p.example"
        },
        "TrustCA": {
          "kind": "dword",
          "dword": 1
        }
      }
    }
  },
  "HKCU": {
    "32": {
      "SOFTWARE\\Classes\\x": {
        "": {
          "kind": "binary",
          "bin": "YWI="
        }
      }
    }
  }
}
)");
#ifndef _WIN32  // Windows files have an access list instead of mode bits
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

TEST_F(RegistryTest, ReadsAHandSeededFileIgnoringCase) {
  Seed(R"({"HKLM": {"64": {"SOFTWARE\\Policies\\Ambertide\\Agent": {
          "StrictEnforcement": {"kind": "dword", "dword": 1},
          "Server": {"kind": "sz"},
          "Big": {"kind": "qword", "qword": 18446744073709551615}}},
        "32": {}}})");
  RegKey key{RegRoot::kLocalMachine, RegView::k64, "software\\POLICIES\\ambertide\\agent"};
  auto strict = reg_->Get(key, "strictenforcement");
  ASSERT_TRUE(strict) << strict.error().text();
  ASSERT_TRUE(strict->has_value());
  EXPECT_EQ((*strict)->AsInteger(), 1u);
  EXPECT_EQ((*strict)->AsString(), std::nullopt);
  // A missing data member is the empty value of its kind.
  EXPECT_EQ(reg_->Get(key, "SERVER").value(), RegistryValue::Sz(""));
  EXPECT_EQ(reg_->Get(key, "Big").value(), RegistryValue::Qword(UINT64_MAX));

  // A write through another spelling changes the existing value and keeps the file's spelling.
  ASSERT_TRUE(reg_->Set(key, "SERVER", RegistryValue::Sz("https://x")));
  EXPECT_THAT(reg_->ValueNames(key).value(), ElementsAre("StrictEnforcement", "Server", "Big"));
  EXPECT_THAT(Contents(), HasSubstr("\"SOFTWARE\\\\Policies\\\\Ambertide\\\\Agent\""));
}

TEST_F(RegistryTest, RootsAndViewsAreSeparate) {
  ASSERT_TRUE(reg_->Set(kAgentKey, "V", RegistryValue::Dword(7)));
  for (const RegKey& other : {RegKey{RegRoot::kLocalMachine, RegView::k32, kAgentKey.path},
                              RegKey{RegRoot::kCurrentUser, RegView::k64, kAgentKey.path}}) {
    auto got = reg_->Get(other, "V");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt) << RootName(other.root) << " " << ViewName(other.view);
  }
  EXPECT_EQ(reg_->Get(kAgentKey, "V").value(), RegistryValue::Dword(7));
}

TEST_F(RegistryTest, KeysExistWithTheirParentsAndListTheirSubkeysOnce) {
  Seed(R"({"HKLM": {"64": {
    "SOFTWARE\\Enroll\\{A}": {"ProviderID": {"kind": "sz", "str": "x"}},
    "SOFTWARE\\Enroll\\{B}\\Deep\\Deeper": {"V": {"kind": "dword", "dword": 1}},
    "software\\enroll\\{a}\\Status": {},
    "SOFTWARE\\Enrollments": {},
    "SOFTWARE\\EnrollX\\{C}": {}
  }, "32": {"SOFTWARE\\Enroll\\{D}": {}}}})");
  auto key = [](std::string path, RegView view = RegView::k64) {
    return RegKey{RegRoot::kLocalMachine, view, std::move(path)};
  };
  EXPECT_THAT(reg_->SubKeyNames(key("SOFTWARE\\Enroll")).value(), ElementsAre("{A}", "{B}"));
  EXPECT_THAT(reg_->SubKeyNames(key("software\\ENROLL\\{b}")).value(), ElementsAre("Deep"));
  EXPECT_THAT(reg_->SubKeyNames(key("SOFTWARE\\Enroll", RegView::k32)).value(), ElementsAre("{D}"));
  EXPECT_THAT(reg_->SubKeyNames(key("SOFTWARE\\Enroll\\{A}\\Status")).value(), ElementsAre());
  EXPECT_THAT(reg_->SubKeyNames(key("")).value(), ElementsAre("SOFTWARE"));

  struct Case {
    std::string path;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{{"SOFTWARE\\Enroll\\{B}\\Deep", true},  // only below it
                                         {"SOFTWARE", true},
                                         {"software\\enrollments", true},  // stored without values
                                         {"SOFTWARE\\Enrol", false},       // a prefix, not a key
                                         {"SOFTWARE\\Enroll\\{B}\\Deep\\Deeper\\More", false},
                                         {"SYSTEM", false}}) {
    EXPECT_EQ(reg_->KeyExists(key(c.path)).value(), c.exists) << c.path;
  }
  EXPECT_FALSE(reg_->KeyExists(RegKey{RegRoot::kCurrentUser, RegView::k64, "SOFTWARE"}).value());

  ASSERT_TRUE(reg_->DeleteKey(key("SOFTWARE\\Enroll\\{B}")));
  EXPECT_THAT(reg_->SubKeyNames(key("SOFTWARE\\Enroll")).value(), ElementsAre("{A}"));
  EXPECT_FALSE(reg_->KeyExists(key("SOFTWARE\\Enroll\\{B}\\Deep")).value());
}

TEST_F(RegistryTest, MissingHiveReadsEmptyAndDeletesNeedNoFile) {
  EXPECT_EQ(reg_->Get(kAgentKey, "Server").value(), std::nullopt);
  EXPECT_TRUE(reg_->ValueNames(kAgentKey).value().empty());
  EXPECT_TRUE(reg_->DeleteValue(kAgentKey, "Server"));
  EXPECT_TRUE(reg_->DeleteKey(kAgentKey));
  EXPECT_FALSE(fs::exists(root_)) << "a delete of nothing must not create the machine root";
}

TEST_F(RegistryTest, DeletesValuesAndKeyTrees) {
  RegKey parent{RegRoot::kLocalMachine, RegView::k64, "SOFTWARE\\A"};
  RegKey child{RegRoot::kLocalMachine, RegView::k64, "SOFTWARE\\A\\B"};
  RegKey sibling{RegRoot::kLocalMachine, RegView::k64, "SOFTWARE\\AB"};
  RegKey other_view{RegRoot::kLocalMachine, RegView::k32, "SOFTWARE\\A"};
  for (const RegKey& k : {parent, child, sibling, other_view}) {
    ASSERT_TRUE(reg_->Set(k, "x", RegistryValue::Sz("1")));
    ASSERT_TRUE(reg_->Set(k, "y", RegistryValue::Sz("2")));
  }
  ASSERT_TRUE(reg_->DeleteValue(parent, "X"));
  ASSERT_TRUE(reg_->DeleteValue(parent, "missing"));
  EXPECT_THAT(reg_->ValueNames(parent).value(), ElementsAre("y"));

  ASSERT_TRUE(reg_->DeleteKey(RegKey{RegRoot::kLocalMachine, RegView::k64, "software\\a"}));
  EXPECT_TRUE(reg_->ValueNames(parent).value().empty());
  EXPECT_TRUE(reg_->ValueNames(child).value().empty());
  EXPECT_THAT(reg_->ValueNames(sibling).value(), ElementsAre("x", "y"));
  EXPECT_THAT(reg_->ValueNames(other_view).value(), ElementsAre("x", "y"));
  EXPECT_FALSE(reg_->DeleteKey(RegKey{RegRoot::kLocalMachine, RegView::k64, ""}));
}

TEST_F(RegistryTest, CorruptFileIsAnErrorAndIsNeverRewritten) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"HKLM\": ", "unexpected end of JSON input"},
      {"[]", "the top level is not an object"},
      {R"({"HKEY_LOCAL_MACHINE": {}})", "unknown root \"HKEY_LOCAL_MACHINE\""},
      {R"({"HKLM": {"64-bit": {}}})", "HKLM: unknown view \"64-bit\""},
      {R"({"HKLM": {"64": {"K": {"V": {"kind": "REG_SZ"}}}}})",
       "HKLM\\K (64-bit) value \"V\": unknown kind \"REG_SZ\""},
      {R"({"HKLM": {"64": {"K": {"V": {"kind": "dword", "dowrd": 1}}}}})",
       "unexpected member \"dowrd\" for kind \"dword\""},
      {R"({"HKLM": {"64": {"K": {"V": {"kind": "dword", "dword": 4294967296}}}}})",
       "\"dword\": out of range"},
      {R"({"HKLM": {"64": {"K": {"V": {"kind": "dword", "dword": -1}}}}})",
       "\"dword\": not an unsigned integer"},
      {R"({"HKLM": {"64": {"K": {"V": {"kind": "binary", "bin": "not base64"}}}}})",
       "\"bin\": illegal base64 data at input byte 3"},
      {R"({"HKLM": {"32": {"K": {"V": {"kind": "sz", "str": 1}}}}})", "\"str\" is not a string"},
      {R"({"HKLM": {"64": {"Key": {}, "KEY": {}}}})", "HKLM\\KEY (64-bit): the key appears twice"},
      {R"({"HKLM": {"64": {"K": {"v": {"kind": "sz"}, "V": {"kind": "sz"}}}}})",
       "value \"V\": the value appears twice"},
  };
  for (const auto& c : cases) {
    Seed(c.text);
    auto got = reg_->Get(kAgentKey, "Server");
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().text(), HasSubstr("registry " + File().string() + ": ")) << c.text;
    EXPECT_THAT(got.error().text(), HasSubstr(c.error)) << c.text;
    EXPECT_FALSE(reg_->ValueNames(kAgentKey)) << c.text;
    EXPECT_FALSE(reg_->KeyExists(kAgentKey)) << c.text;
    EXPECT_FALSE(reg_->SubKeyNames(kAgentKey)) << c.text;
    EXPECT_FALSE(reg_->Set(kAgentKey, "Server", RegistryValue::Sz("x"))) << c.text;
    EXPECT_FALSE(reg_->DeleteValue(RegKey{RegRoot::kLocalMachine, RegView::k64, "K"}, "V")) << c.text;
    EXPECT_EQ(Contents(), c.text) << "the corrupt file must stay as it was";
  }
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoUpdates) {
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto reg = OpenFileRegistry(root_);  // its own instance, as another process would have
      for (int i = 0; i < kValuesEach; ++i) {
        if (!reg->Set(kAgentKey,
                      std::string("w").append(std::to_string(w)).append("-").append(std::to_string(i)),
                      RegistryValue::Dword(i))) {
          ++failures[w];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::Each(0));
  EXPECT_EQ(reg_->ValueNames(kAgentKey).value().size(), static_cast<size_t>(kWriters * kValuesEach));
}

}  // namespace
}  // namespace ambertide::platform
