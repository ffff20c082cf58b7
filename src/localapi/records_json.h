// The JSON form of the local API's records: compact, keys in their fixed order, members left out by the
// omission rules of each record. Requests are decoded from whatever a local process sends: decoding never
// throws and says what was wrong. Answers are decoded by the clients, which skip members they do not know.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "localapi/records.h"

namespace ambertide::localapi {

// ---- writing ----

void WritePeer(json::Writer& w, const Peer& p);
void WritePauseIn(json::Writer& w, const PauseIn& x);
void WriteSignInIn(json::Writer& w, const SignInIn& x);
void WriteWarnIn(json::Writer& w, const WarnIn& x);
void WriteFeedbackIn(json::Writer& w, const FeedbackIn& x);
void WriteHookIn(json::Writer& w, const HookIn& x);
void WriteReportIn(json::Writer& w, const ReportIn& x);
void WriteRequest(json::Writer& w, const Request& x);
void WriteReportOut(json::Writer& w, const ReportOut& x);
void WriteHookResult(json::Writer& w, const HookResult& x);
void WriteHookOut(json::Writer& w, const HookOut& x);
void WriteEventsOut(json::Writer& w, const EventsOut& x);
void WriteCheck(json::Writer& w, const Check& x);
void WriteSignIn(json::Writer& w, const SignIn& x);
void WriteStatus(json::Writer& w, const Status& x);
// data is inserted as it is: it must be one compact JSON value (or empty, which leaves "data" out).
void WriteResponse(json::Writer& w, const Response& x);

std::string EncodeRequest(const Request& x);
std::string EncodeResponse(const Response& x);
std::string EncodeStatus(const Status& x);
std::string EncodeEventsOut(const EventsOut& x);
std::string EncodeHookOut(const HookOut& x);
std::string EncodeReportOut(const ReportOut& x);

// ---- reading ----
// A JSON null leaves a member as absent; unknown members are skipped; a member of the wrong type, or a time
// that is not RFC 3339, is an error naming the member.

ambertide::Status DecodePeer(const boost::json::value& v, Peer* out);
ambertide::Status DecodePauseIn(const boost::json::value& v, PauseIn* out);
ambertide::Status DecodeSignInIn(const boost::json::value& v, SignInIn* out);
ambertide::Status DecodeWarnIn(const boost::json::value& v, WarnIn* out);
ambertide::Status DecodeFeedbackIn(const boost::json::value& v, FeedbackIn* out);
ambertide::Status DecodeHookIn(const boost::json::value& v, HookIn* out);
ambertide::Status DecodeReportIn(const boost::json::value& v, ReportIn* out);
ambertide::Status DecodeRequest(const boost::json::value& v, Request* out);
ambertide::Status DecodeReportOut(const boost::json::value& v, ReportOut* out);
ambertide::Status DecodeHookResult(const boost::json::value& v, HookResult* out);
ambertide::Status DecodeHookOut(const boost::json::value& v, HookOut* out);
ambertide::Status DecodeEventsOut(const boost::json::value& v, EventsOut* out);
ambertide::Status DecodeCheck(const boost::json::value& v, Check* out);
ambertide::Status DecodeSignIn(const boost::json::value& v, SignIn* out);
ambertide::Status DecodeStatus(const boost::json::value& v, Status* out);
// data keeps the answer's "data" value re-encoded compactly ("" when absent or null).
ambertide::Status DecodeResponse(const boost::json::value& v, Response* out);

// One request line (its line feed may be left on): exactly one JSON object.
Result<Request> ParseRequest(std::string_view line);

// Checks that text is one JSON value and removes the white space between its tokens, keeping member order
// and number texts as they are; for JSON that a backend hands over already encoded.
Result<std::string> CompactJSON(std::string_view text);

}  // namespace ambertide::localapi
