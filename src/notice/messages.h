// The organization's end-user texts carried by the policy, the two cleaning rules every text from the
// platform goes through before a user sees it (plain one-line text of bounded length, and plain HTTPS
// links), and the texts built from them and the catalogue that explain a block, a mask or a warning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::json {
class value;
}

namespace ambertide::notice {

// Splits text at every character that is white space or not printable (control, format, unassigned,
// private-use, separators), drops empty pieces, joins them with one space and cuts the result to at most
// max code points. Invalid UTF-8 bytes become U+FFFD.
std::string plain(std::string_view text, size_t max);

// text without the white space (Unicode's) at either end.
std::string_view TrimUnicodeSpace(std::string_view text);

// The number of code points of text; nullopt when it is not valid UTF-8.
std::optional<size_t> CodePoints(std::string_view text);

// text unchanged when it is an https URL with a host name, no user information, at most 500 bytes and no
// white-space or non-printable character; otherwise empty.
std::string HTTPSLink(std::string_view text);

struct Messages {
  std::string AIPolicyURL;
  std::string SupportContact;
  std::string BlockMessage;
  std::string MaskMessage;
  std::string ApprovedAlternativeText;
  std::string Language;
  std::string OrgName;

  // The texts as the agent keeps them (links checked, plain text bounded, language from the notice set).
  Messages Clean() const;
  // Compact JSON, members in the order above, each omitted when empty.
  std::string Json() const;
  bool operator==(const Messages&) const = default;

  // Why a message to app was blocked: the organization's block message or the catalogue's default for the
  // language, rendered, then one space and the approved alternative when the organization names one.
  std::string Block(std::string_view app, const std::vector<std::string>& categories,
                    std::string_view language) const;
  // That data was replaced before the message reached app: the organization's mask message or the default.
  std::string Mask(std::string_view app, const std::vector<std::string>& categories,
                   std::string_view language) const;
  // The request to confirm a message to app: always the catalogue's default, with the organization's name.
  std::string Warn(std::string_view app, const std::vector<std::string>& categories,
                   std::string_view language) const;
  // The language of every text built here: these messages' own language when it is a notice language,
  // else the given one when it is, else "en".
  std::string LanguageFor(std::string_view language) const;
};

// Decodes an "end_user_messages" object (keys without regard to case, unknown keys skipped).
Status DecodeMessages(const boost::json::value& v, Messages* out);

}  // namespace ambertide::notice
