#include "agent/coding_hooks.h"

#include <iostream>

#include "agent/entry.h"
#include "codinghooks/child.h"
#include "codinghooks/keeper.h"
#include "codinghooks/users.h"
#include "platform/env.h"

namespace ambertide::agent {

int CodingHooksApplyCommand(std::span<const std::string>) {
  return codinghooks::ApplyMain(std::cin, std::cout, std::cerr, platform::Getenv);
}

Status removeCodingHooks(const std::filesystem::path& dir, const std::filesystem::path& agent) {
  codinghooks::Keeper::Options o;
  o.Dir = dir;
  o.Users = [] { return codinghooks::LocalUsers(); };
  o.Apply = codinghooks::ApplyAs(agent);
  // Every interactive user can reach the local API on this platform, so removal always uses the real spec.
  o.Reachable = [](const codinghooks::User&) { return true; };
  codinghooks::Keeper keeper(std::move(o));
  return keeper.RemoveAll(Ctx::Background(), agent.string());
}

int runCodingHooksRemove(std::span<const std::string> args) {
  std::filesystem::path dir = defaultDir();
  if (args.size() == 2 && args[0] == "-dir") dir = args[1];
  Status st = [&]() -> Status {
    auto agent = agentExecutable();
    if (!agent) return std::unexpected(agent.error());
    return removeCodingHooks(dir, *agent);
  }();
  if (!st) {
    std::cerr << "coding-hooks-remove: " << st.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace ambertide::agent
