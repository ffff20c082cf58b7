// Starting a program as another logged-on user (the service writes users' files through such a child, so
// that everything it creates belongs to the user): the input is written to its standard input, its
// standard output is captured up to a limit, and it is killed when the caller's context ends.
//
// On Windows the child gets the user's token, the user's own environment block and no window. On Linux it
// gets the user's uid, gid and supplementary groups; only root may switch, a process that already runs as
// the user starts it unchanged, and any other case is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "platform/sessions.h"

namespace ambertide::platform {

struct UserProcess {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;
  std::string input;
  size_t output_limit = 65536;  // bytes of standard output kept; more is read and discarded
};

struct UserProcessResult {
  int exit_code = -1;
  std::string output;
  std::string errors;  // the start of its standard error, for messages
};

// Runs the program to its end. An error when it cannot be started as the user or the context ended (the
// context's error; the child is killed).
Result<UserProcessResult> RunAsUser(const Ctx& ctx, const UserToken& user, const UserProcess& proc);

}  // namespace ambertide::platform
