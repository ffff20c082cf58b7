// Reading the JSON bodies of devcloud's control calls: the body as an object (optionally limited to known
// members) and its typed members, with errors that name the member and what it should have been.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devcloud/router.h"

namespace ambertide::devcloud {

// The 400 answer of a control call whose body does not say what it should.
HttpAnswer BadRequest(const Error& e);

// The body as a JSON object; an empty body is an empty object.
Result<boost::json::object> BodyObject(const HttpRequest& req);
// The same, refusing members outside the given ones.
Result<boost::json::object> BodyObject(const HttpRequest& req,
                                       std::initializer_list<std::string_view> members);

Result<std::vector<std::string>> StringArray(const boost::json::value& v, std::string_view key);
// A string member; absent or null is the empty string.
Result<std::string> StringMember(const boost::json::object& o, std::string_view key);
// A bool member; absent is false.
Result<bool> BoolMember(const boost::json::object& o, std::string_view key);
// A string or null member into out (null clears it); absent leaves out unchanged.
Status OptionalString(const boost::json::object& o, std::string_view key, std::optional<std::string>* out);
// A string member into out; absent leaves out unchanged.
Status PlainString(const boost::json::object& o, std::string_view key, std::string* out);

}  // namespace ambertide::devcloud
