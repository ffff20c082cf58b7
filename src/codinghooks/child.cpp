#include "codinghooks/child.h"

#include <istream>
#include <ostream>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/env.h"
#include "platform/sessions.h"
#include "platform/user_process.h"

namespace ambertide::codinghooks {

namespace bj = boost::json;

namespace {

constexpr std::string_view kStates[] = {"installed", "removed", "absent", "failed"};

}  // namespace

std::string EncodeChildIn(const ChildIn& in) {
  json::Writer w;
  w.BeginObject().Key("home").String(in.home).Key("spec").BeginObject();
  w.Key("mode").String(in.spec.Mode).Key("tools").BeginArray();
  for (const auto& t : in.spec.Tools) w.String(t);
  w.EndArray().Key("agent").String(in.spec.Agent).Key("fail_closed").Bool(in.spec.FailClosed);
  w.EndObject().EndObject();
  return w.Take();
}

Result<ChildIn> DecodeChildIn(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  ChildIn in;
  json::ObjectDecoder spec;
  spec.String("mode", &in.spec.Mode)
      .StringList("tools", &in.spec.Tools)
      .String("agent", &in.spec.Agent)
      .Bool("fail_closed", &in.spec.FailClosed);
  json::ObjectDecoder dec;
  dec.String("home", &in.home).Custom("spec", [&](const bj::value& s) {
    if (!s.is_object()) return Status(std::unexpected(json::TypeError(s, "spec", "object")));
    return spec.Decode(s);
  });
  if (auto st = dec.Decode(*v); !st) return std::unexpected(st.error());
  return in;
}

std::string EncodeResults(const Results& results) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [tool, r] : results) {
    w.Key(tool).BeginObject().Key("state").String(r.State);
    if (r.Changed) w.Key("changed").Bool(true);
    if (!r.Error.empty()) w.Key("error").String(r.Error);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<Results> DecodeResults(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return Fail(kErrUnreadableAnswer);
  Results out;
  for (const auto& m : v->get_object()) {
    ToolResult r;
    json::ObjectDecoder dec;
    dec.String("state", &r.State).Bool("changed", &r.Changed).String("error", &r.Error);
    if (!m.value().is_object() || !dec.Decode(m.value())) return Fail(kErrUnreadableAnswer);
    if (std::find(std::begin(kStates), std::end(kStates), r.State) == std::end(kStates)) {
      return Fail(kErrUnreadableAnswer);
    }
    out[std::string(m.key())] = std::move(r);
  }
  return out;
}

Result<Results> ApplyForHome(const std::filesystem::path& home, const Spec& spec, const Getenv& getenv) {
  auto owned = platform::OwnedByCurrentUser(home);
  if (!owned) return std::unexpected(owned.error().Wrap(kErrNotUsersHome.text));
  if (!*owned) return Fail(kErrNotUsersHome);
  return Apply(home, spec, LocationsFromEnv(getenv));
}

int ApplyMain(std::istream& in, std::ostream& out, std::ostream& err, const Getenv& getenv) {
  std::string input(kChildIOLimit, '\0');
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  input.resize(static_cast<size_t>(in.gcount()));
  auto child = DecodeChildIn(input);
  if (!child || child->home.empty()) {
    err << "coding-hooks-apply: " << (child ? std::string("no profile directory") : child.error().text())
        << "\n";
    return 2;
  }
  auto results = ApplyForHome(child->home, child->spec, getenv);
  if (!results) {
    err << "coding-hooks-apply: " << results.error().text() << "\n";
    return 1;
  }
  out << EncodeResults(*results) << std::flush;
  return 0;
}

ApplyFunc ApplyAs(const std::filesystem::path& agent) {
  return [agent](const Ctx& ctx, const User& user, const Spec& spec) -> Result<Results> {
    if (!user.token) return ApplyForHome(user.Home, spec, platform::Getenv);
    platform::UserProcess proc;
    proc.program = agent;
    proc.args = {"coding-hooks-apply"};
    proc.cwd = user.Home;
    proc.input = EncodeChildIn({user.Home.string(), spec});
    proc.output_limit = kChildIOLimit;
    auto run = platform::RunAsUser(ctx, *user.token, proc);
    if (!run) {
      if (ctx.Done()) return std::unexpected(ctx.Err().value_or(Error(kErrCanceled)));
      return std::unexpected(run.error());
    }
    if (run->exit_code != 0) {
      std::string detail = run->errors.substr(0, run->errors.find('\n'));
      return Fail("codinghooks: the user's process exited with code " + std::to_string(run->exit_code) +
                  (detail.empty() ? "" : ": " + detail));
    }
    auto results = DecodeResults(run->output);
    if (!results) return Fail(kErrUnreadableAnswer);
    return results;
  };
}

}  // namespace ambertide::codinghooks
