#include "tray/webhost/cdp.h"

#include <boost/json/serialize.hpp>

#include "base/json_read.h"

namespace ambertide::tray::webhost::cdp {

void Framer::Feed(std::string_view bytes) {
  if (skipping_) {
    size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(nul + 1);
  }
  buf_.append(bytes);
}

std::optional<std::string> Framer::Next() {
  for (;;) {
    size_t nul = buf_.find('\0', scan_);
    if (nul == std::string::npos) {
      if (buf_.size() > kMaxMessage) {
        // The rest of this message is skipped as it arrives.
        buf_.clear();
        skipping_ = true;
        ++dropped_;
      }
      scan_ = buf_.size();
      return std::nullopt;
    }
    scan_ = 0;
    if (nul > kMaxMessage) {
      buf_.erase(0, nul + 1);
      ++dropped_;
      continue;
    }
    std::string msg = buf_.substr(0, nul);
    buf_.erase(0, nul + 1);
    return msg;
  }
}

Result<Message> Parse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error().Wrap("devtools message"));
  if (!v->is_object()) return Fail("devtools message: not an object");
  const auto& o = v->get_object();
  Message m;
  if (auto* id = o.if_contains("id")) {
    if (!id->is_int64()) {
      if (id->is_uint64() || id->is_double()) return Fail("devtools message: id out of range");
      return Fail("devtools message: id is not a number");
    }
    m.id = id->get_int64();
  }
  if (auto* method = o.if_contains("method")) {
    if (!method->is_string()) return Fail("devtools message: method is not a string");
    m.method = std::string(method->get_string());
  }
  if (auto* s = o.if_contains("sessionId")) {
    if (!s->is_string()) return Fail("devtools message: sessionId is not a string");
    m.session_id = std::string(s->get_string());
  }
  if (auto* r = o.if_contains("result")) m.result = *r;
  if (auto* p = o.if_contains("params")) m.params = *p;
  if (auto* e = o.if_contains("error")) {
    const boost::json::value* msg = e->is_object() ? e->get_object().if_contains("message") : nullptr;
    m.error = msg != nullptr && msg->is_string() ? std::string(msg->get_string()) : std::string("error");
  }
  if (!m.id && m.method.empty()) return Fail("devtools message: neither an answer nor an event");
  return m;
}

Result<BindingCall> ParseBindingCalled(const Message& m) {
  if (m.method != "Runtime.bindingCalled") return Fail("devtools message: not a binding call");
  const auto* name = Find(m.params, {"name"});
  const auto* payload = Find(m.params, {"payload"});
  if (name == nullptr || !name->is_string() || payload == nullptr || !payload->is_string()) {
    return Fail("devtools message: binding call without name or payload");
  }
  return BindingCall{std::string(name->get_string()), std::string(payload->get_string())};
}

std::string Command(int64_t id, std::string_view method, const boost::json::object& params,
                    std::string_view session) {
  boost::json::object o;
  o["id"] = id;
  o["method"] = method;
  o["params"] = params;
  if (!session.empty()) o["sessionId"] = session;
  return boost::json::serialize(o);
}

const boost::json::value* Find(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const boost::json::value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->get_object().if_contains(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace ambertide::tray::webhost::cdp
