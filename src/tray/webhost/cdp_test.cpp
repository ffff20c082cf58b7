#include "tray/webhost/cdp.h"

#include <gtest/gtest.h>

#include <string>

namespace ambertide::tray::webhost::cdp {
namespace {

TEST(Framer, SplitsAtNulAcrossReads) {
  Framer f;
  f.Feed(std::string_view("{\"id\":1}\0{\"met", 14));
  auto a = f.Next();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, R"({"id":1})");
  EXPECT_FALSE(f.Next().has_value());
  f.Feed(std::string_view("hod\":\"x\"}\0", 10));
  auto b = f.Next();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, R"({"method":"x"})");
  EXPECT_FALSE(f.Next().has_value());
}

TEST(Framer, SkipsAnOversizedMessage) {
  Framer f;
  std::string big(kMaxMessage + 10, 'x');
  f.Feed(big);
  EXPECT_FALSE(f.Next().has_value());
  f.Feed(std::string_view("tail\0{}\0", 8));
  auto m = f.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, "{}");
  EXPECT_EQ(f.dropped(), 1u);
}

TEST(Parse, AnswersEventsAndErrors) {
  auto a = Parse(R"({"id":3,"result":{"sessionId":"S"}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, 3);
  EXPECT_EQ(Find(a->result, {"sessionId"})->get_string(), "S");
  auto e = Parse(R"({"id":4,"error":{"code":-32000,"message":"No target"}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->error, "No target");
  auto ev =
      Parse(R"({"method":"Runtime.bindingCalled","sessionId":"S","params":{"name":"p","payload":"{}"}})");
  ASSERT_TRUE(ev.has_value());
  auto call = ParseBindingCalled(*ev);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "p");
  EXPECT_EQ(call->payload, "{}");
}

TEST(Parse, RefusesWhatDoesNotFit) {
  for (const char* text :
       {"", "[]", "{}", R"({"id":"1"})", R"({"id":1e400})", R"({"id":18446744073709551615})",
        R"({"method":1})", R"({"method":"m","sessionId":2})", "{\"id\":1} trailing"}) {
    EXPECT_FALSE(Parse(text).has_value()) << text;
  }
  auto ev = Parse(R"({"method":"Runtime.bindingCalled","params":{"name":"p","payload":3}})");
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ParseBindingCalled(*ev).has_value());
}

TEST(Command, Encodes) {
  boost::json::object p;
  p["expression"] = "1+1";
  EXPECT_EQ(Command(5, "Runtime.evaluate", p, "S"),
            R"({"id":5,"method":"Runtime.evaluate","params":{"expression":"1+1"},"sessionId":"S"})");
  EXPECT_EQ(Command(6, "Browser.close", {}, ""), R"({"id":6,"method":"Browser.close","params":{}})");
}

}  // namespace
}  // namespace ambertide::tray::webhost::cdp
