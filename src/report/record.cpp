#include "report/record.h"

#include <openssl/rand.h>

#include <boost/json/value.hpp>
#include <random>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace ambertide::report {

namespace bj = boost::json;

std::string EncodeReport(const Report& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("client_id").String(r.client_id);
  w.Key("category").String(r.category);
  if (!r.app.empty()) w.Key("app").String(r.app);
  w.Key("description").String(r.description);
  w.Key("has_bundle").Bool(r.has_bundle);
  w.Key("created_at").String(FormatRFC3339Nano(r.created_at));
  if (!r.report_id.empty()) w.Key("report_id").String(r.report_id);
  if (!r.reference.empty()) w.Key("reference").String(r.reference);
  w.Key("sent").Bool(r.sent);
  if (!r.refused.empty()) w.Key("refused").String(r.refused);
  if (!r.support_contact.empty()) w.Key("support_contact").String(r.support_contact);
  w.EndObject();
  return w.Take();
}

Result<Report> DecodeReport(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  Report r;
  json::ObjectDecoder d;
  d.String("client_id", &r.client_id)
      .String("category", &r.category)
      .String("app", &r.app)
      .String("description", &r.description)
      .Bool("has_bundle", &r.has_bundle)
      .Custom("created_at",
              [&r](const bj::value& t) -> Status {
                if (!t.is_string()) return std::unexpected(json::TypeError(t, "created_at", "time"));
                auto when = ParseRFC3339(t.get_string());
                if (!when) return Fail("created_at: not an RFC 3339 time");
                r.created_at = *when;
                return Ok();
              })
      .String("report_id", &r.report_id)
      .String("reference", &r.reference)
      .Bool("sent", &r.sent)
      .String("refused", &r.refused)
      .String("support_contact", &r.support_contact);
  // Records written by a later version may carry more members.
  if (auto st = d.Decode(*v, json::DecodeOptions{.allow_unknown = true}); !st) {
    return std::unexpected(st.error());
  }
  if (!ValidClientId(r.client_id)) return Fail("client_id: not a lower-case UUID");
  if (r.created_at == SystemTime{}) return Fail("created_at: missing");
  return r;
}

std::string CreationRequest(const Report& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("app");
  r.app.empty() ? w.Null() : w.String(r.app);
  w.Key("category").String(r.category);
  w.Key("client_id").String(r.client_id);
  w.Key("description").String(r.description);
  w.Key("has_bundle").Bool(r.has_bundle);
  w.EndObject();
  return w.Take();
}

Result<Created> DecodeCreated(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return std::unexpected(v.error());
  Created c;
  json::ObjectDecoder d;
  d.String("id", &c.id)
      .String("reference", &c.reference)
      .Bool("upload_bundle", &c.upload_bundle)
      .String("support_contact", &c.support_contact);
  if (auto st = d.Decode(*v, json::DecodeOptions{.fold_case = true, .allow_unknown = true}); !st) {
    return std::unexpected(st.error());
  }
  return c;
}

std::string RefusalCode(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v || !v->is_object()) return "";
  const bj::value* code = v->get_object().if_contains("code");
  if (code == nullptr || !code->is_string()) return "";
  return std::string(code->get_string());
}

bool ValidClientId(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string NewClientId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The identifier only needs to be unique among this device's reports.
    for (auto& x : b) x = static_cast<unsigned char>(std::random_device{}());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace ambertide::report
