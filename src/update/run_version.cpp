#include "update/run_version.h"

#include "platform/child_process.h"

namespace ambertide::update {

Result<std::string> RunVersion(const Ctx& ctx, const std::filesystem::path& path) {
  auto out = platform::RunProgram(ctx, platform::ChildCommand{path, {"-version"}}, kRunVersionTimeout);
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) {
    return Fail(path.filename().string() + " -version: exit status " + std::to_string(out->exit_code));
  }
  return std::move(out->out);
}

}  // namespace ambertide::update
