// For devcloud's unit tests: one request through a router whose handlers answer at once.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "devcloud/router.h"

namespace ambertide::devcloud {

inline HttpAnswer CallRoute(const Router& router, std::string method, std::string path,
                            std::string body = "") {
  HttpRequest req;
  req.method = std::move(method);
  req.path = path;
  req.target = std::move(path);
  req.body = std::move(body);
  std::optional<HttpAnswer> out;
  router.Dispatch(req, [&](HttpAnswer a) { out = std::move(a); });
  EXPECT_TRUE(out.has_value()) << "the handler did not answer at once";
  return out.value_or(HttpAnswer{});
}

}  // namespace ambertide::devcloud
