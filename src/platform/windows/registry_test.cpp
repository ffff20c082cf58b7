#include "platform/registry.h"

#include <gtest/gtest.h>

#include <random>

namespace ambertide::platform {
namespace {

// A key of its own under HKLM\SOFTWARE (redirected per view, unlike most of HKCU), removed afterwards.
class WinRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = OpenRegistry();
    path_ = "SOFTWARE\\AmbertideTest\\" + std::to_string(std::random_device{}());
  }
  void TearDown() override {
    (void)reg_->DeleteKey({RegRoot::kLocalMachine, RegView::k64, path_});
    (void)reg_->DeleteKey({RegRoot::kLocalMachine, RegView::k32, path_});
  }
  RegKey Key(RegView view) const { return {RegRoot::kLocalMachine, view, path_}; }

  std::unique_ptr<Registry> reg_;
  std::string path_;
};

TEST_F(WinRegistryTest, EveryKindRoundTrips) {
  const std::vector<std::pair<std::string, RegistryValue>> cases = {
      {"sz", RegistryValue::Sz("https://platform.example/\xc3\xa9")},
      {"empty", RegistryValue::Sz("")},
      {"expand", RegistryValue::ExpandSz("%ProgramData%\\Ambertide")},
      {"multi", RegistryValue::MultiSz({"a", "b c", "\xe2\x82\xac"})},
      {"multi_empty", RegistryValue::MultiSz({})},
      {"bin", RegistryValue::Binary(std::string("\x00\x01\xff", 3))},
      {"dword", RegistryValue::Dword(4294967295u)},
      {"qword", RegistryValue::Qword(18446744073709551615ull)},
  };
  for (const auto& [name, value] : cases) ASSERT_TRUE(reg_->Set(Key(RegView::k64), name, value)) << name;
  for (const auto& [name, value] : cases) {
    auto got = reg_->Get(Key(RegView::k64), name);
    ASSERT_TRUE(got && got->has_value()) << name;
    EXPECT_EQ(**got, value) << name;
  }
  auto names = reg_->ValueNames(Key(RegView::k64));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), cases.size());
}

TEST_F(WinRegistryTest, ViewsAreSeparate) {
  ASSERT_TRUE(reg_->Set(Key(RegView::k32), "Only32", RegistryValue::Dword(32)));
  auto in64 = reg_->Get(Key(RegView::k64), "Only32");
  ASSERT_TRUE(in64);
  EXPECT_FALSE(in64->has_value());
  auto in32 = reg_->Get(Key(RegView::k32), "Only32");
  ASSERT_TRUE(in32 && in32->has_value());
  EXPECT_EQ((*in32)->AsInteger(), 32u);
}

TEST_F(WinRegistryTest, DeletesValuesKeysAndSubkeys) {
  RegKey sub = Key(RegView::k64);
  sub.path += "\\Sub\\Deeper";
  ASSERT_TRUE(reg_->Set(sub, "", RegistryValue::Sz("default")));
  ASSERT_TRUE(reg_->Set(Key(RegView::k64), "v", RegistryValue::Sz("x")));
  auto subs = reg_->SubKeyNames(Key(RegView::k64));
  ASSERT_TRUE(subs);
  EXPECT_EQ(*subs, std::vector<std::string>{"Sub"});
  EXPECT_TRUE(reg_->DeleteValue(Key(RegView::k64), "v"));
  EXPECT_TRUE(reg_->DeleteValue(Key(RegView::k64), "v"));  // missing is success
  EXPECT_FALSE(reg_->Get(Key(RegView::k64), "v")->has_value());
  EXPECT_TRUE(reg_->DeleteKey(Key(RegView::k64)));
  EXPECT_FALSE(*reg_->KeyExists(Key(RegView::k64)));
  EXPECT_FALSE(*reg_->KeyExists(sub));
  EXPECT_TRUE(reg_->DeleteKey(Key(RegView::k64)));  // missing is success
}

TEST_F(WinRegistryTest, MissingKeyHasNothing) {
  EXPECT_FALSE(reg_->Get(Key(RegView::k64), "x")->has_value());
  EXPECT_TRUE(reg_->ValueNames(Key(RegView::k64))->empty());
  EXPECT_TRUE(reg_->SubKeyNames(Key(RegView::k64))->empty());
  EXPECT_FALSE(reg_->DeleteKey({RegRoot::kLocalMachine, RegView::k64, ""}));
}

}  // namespace
}  // namespace ambertide::platform
