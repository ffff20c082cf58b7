#include "tray/webhost/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace ambertide::tray::webhost {
namespace {

Function Echo(size_t params, bool variadic = false) {
  return Function{params, variadic, [](const boost::json::array& args) -> FunctionResult {
                    return boost::json::serialize(args);
                  }};
}

TEST(DecodeCallMessage, ReadsIdMethodAndParams) {
  auto m = DecodeCallMessage(R"({"id":7,"method":"atInvoke","params":[1,"status",""],"extra":true})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->method, "atInvoke");
  EXPECT_EQ(boost::json::serialize(m->params), R"([1,"status",""])");
}

TEST(DecodeCallMessage, RefusesWhatDoesNotFit) {
  for (const char* text : {"", "{", "[]", R"({"id":"7"})", R"({"method":3})", R"({"params":{}})", "nul"}) {
    EXPECT_FALSE(DecodeCallMessage(text).has_value()) << text;
  }
}

TEST(Bindings, SettlesCalls) {
  Bindings b;
  ASSERT_TRUE(b.Add("echo", Echo(2)).has_value());
  ASSERT_TRUE(b.Add("rest", Echo(2, true)).has_value());
  ASSERT_TRUE(b.Add("fail", Function{0, false,
                                     [](const boost::json::array&) -> FunctionResult {
                                       return Fail("it </script> broke");
                                     }})
                  .has_value());
  ASSERT_TRUE(b.Add("none", Function{0, false,
                                     [](const boost::json::array&) -> FunctionResult {
                                       return std::optional<std::string>();
                                     }})
                  .has_value());
  struct Case {
    std::string msg, script;
  } cases[] = {
      {R"({"id":1,"method":"echo","params":["<b>",2]})",
       R"(window._rpc[1].resolve(["\u003cb\u003e",2]); window._rpc[1] = undefined)"},
      {R"({"id":2,"method":"echo","params":[1]})",
       R"(window._rpc[2].reject("function arguments mismatch"); window._rpc[2] = undefined)"},
      {R"({"id":3,"method":"rest","params":[1]})",
       R"(window._rpc[3].resolve([1]); window._rpc[3] = undefined)"},
      {R"({"id":4,"method":"rest","params":[]})",
       R"(window._rpc[4].reject("function arguments mismatch"); window._rpc[4] = undefined)"},
      {R"({"id":5,"method":"nobody","params":[1,2,3]})",
       R"(window._rpc[5].resolve(null); window._rpc[5] = undefined)"},
      {R"({"id":6,"method":"fail","params":[]})",
       R"(window._rpc[6].reject("it \u003c/script\u003e broke"); window._rpc[6] = undefined)"},
      {R"({"id":7,"method":"none"})", R"(window._rpc[7].resolve(null); window._rpc[7] = undefined)"},
  };
  for (const auto& c : cases) {
    auto script = b.Receive(c.msg, nullptr);
    ASSERT_TRUE(script.has_value()) << c.msg;
    EXPECT_EQ(*script, c.script);
  }
}

TEST(Bindings, DropsAndLogsUndecodableMessages) {
  Bindings b;
  std::vector<std::string> logged;
  EXPECT_FALSE(b.Receive("not json", [&](std::string_view l) { logged.emplace_back(l); }).has_value());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], testing::StartsWith("invalid RPC message: "));
}

TEST(Bindings, OnlyFunctionsCanBeBound) {
  Bindings b;
  auto st = b.Add("x", Function{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "only functions can be bound");
}

TEST(BindScript, PostsTheCallMessage) {
  std::string s = BindScript("atInvoke", "window.post");
  EXPECT_THAT(s, testing::HasSubstr(R"(var name = "atInvoke";)"));
  EXPECT_THAT(s, testing::HasSubstr("window._rpc || {nextSeq: 1}"));
  EXPECT_THAT(s, testing::HasSubstr("window.post(JSON.stringify({id: seq, method: name, params:"));
}

}  // namespace
}  // namespace ambertide::tray::webhost
