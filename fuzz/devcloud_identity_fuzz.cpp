// devcloud's identity provider and device-user calls with hostile requests: the authorization query, the
// token form, the user body and the control body. Whatever comes in, the answer is a status the provider
// gives on purpose, and a redirect only ever goes to a loopback http URI.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devcloud/identity.h"
#include "devcloud/platform_api.h"

namespace {

#define IDENTITY_FUZZ_CHECK(cond) \
  do {                            \
    if (!(cond)) std::abort();    \
  } while (0)

using namespace ambertide::devcloud;

HttpRequest Req(std::string method, std::string path, std::string query, std::string body) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = path;
  r.target = query.empty() ? path : path + "?" + query;
  r.query = std::move(query);
  r.body = std::move(body);
  r.headers = {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer at_fuzz_device"}};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  State state;
  state.With([](StateData& d) { (void)AddDevice(d, Device{.id = "dev-1", .key = "at_fuzz_device"}); });
  IdentityProvider idp(state);

  (void)ParseForm(input);
  (void)IsLoopbackRedirect(input);
  HttpAnswer a;
  switch (data[0] % 5) {
    case 0:
      a = idp.Authorize(Req("GET", "/idp/authorize", input, ""));
      break;
    case 1: {
      // A real code first, so that the form can reach the verifier check.
      HttpAnswer auth = idp.Authorize(Req(
          "GET", "/idp/authorize",
          "response_type=code&client_id=ambertide-agent&redirect_uri=http%3A%2F%2F"
          "127.0.0.1%3A1%2Fcb&state=s&code_challenge=" +
              S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk") + "&code_challenge_method=S256",
          ""));
      IDENTITY_FUZZ_CHECK(auth.status == 302);
      a = idp.Token(Req("POST", "/idp/token", "", input));
      break;
    }
    case 2:
      a = idp.PutUser(Req("PUT", "/agent/v1/user", "", input));
      break;
    case 3:
      a = idp.Control(Req("POST", "/control/identity", "", input));
      break;
    default:
      a = idp.DeleteUser(Req("DELETE", "/agent/v1/user", "", input));
      break;
  }
  IDENTITY_FUZZ_CHECK(a.status >= 200 && a.status <= 599);
  for (const auto& [k, v] : a.headers) {
    if (k == "Location") IDENTITY_FUZZ_CHECK(IsLoopbackRedirect(v.substr(0, v.find('?'))));
  }
  return 0;
}
