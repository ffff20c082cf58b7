// The machine-wide environment variables that route developer tools through the agent: set in the
// machine environment (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment, through the
// registry seam, so the Linux stand-in hive holds them there), with the values found before the first
// change saved in "devenv-state.json" and put back exactly, kind included, when they are removed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace ambertide::devenv {

inline constexpr std::string_view kStateFile = "devenv-state.json";
inline constexpr std::string_view kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The managed names in their fixed order.
const std::vector<std::string>& ManagedNames();

struct Var {
  std::string Name;
  std::string Value;
};

// Where the variables are written.
class Env {
 public:
  virtual ~Env() = default;
  virtual Status Apply(const std::vector<Var>& vars) = 0;
  virtual Status Remove() = 0;
};

// The machine environment's values. A value that is not there is nullopt, not an error.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<std::optional<platform::RegistryValue>> Get(std::string_view name) = 0;
  virtual Status Set(std::string_view name, const platform::RegistryValue& value) = 0;
  virtual Status Delete(std::string_view name) = 0;
  virtual void Broadcast() = 0;
};

// The machine environment key of the registry seam (64-bit view); Broadcast tells running programs.
std::unique_ptr<Registry> machineEnv(platform::Registry& reg);

// Previous values: name -> value, nullopt when the variable did not exist.
using Saved = std::vector<std::pair<std::string, std::optional<platform::RegistryValue>>>;
// The state file: a JSON object from each managed name, in byte order, to its previous text (a string
// value), null (absent), or {"kind": ..., "<data member>": ...} in the stand-in hive's form for a value
// of another kind (an expandable string keeps its kind when it is put back).
std::string EncodeSaved(const Saved& saved);
Result<Saved> DecodeSaved(std::string_view text);

// The Env of the machine: Apply saves the previous values once, sets the given variables and restores
// the other managed ones; Remove restores all of them and deletes the state file.
class Windows : public Env {
 public:
  Windows(Registry* reg, std::filesystem::path state_path) : Reg(reg), StatePath(std::move(state_path)) {}
  Status Apply(const std::vector<Var>& vars) override;
  Status Remove() override;

  Registry* Reg;
  std::filesystem::path StatePath;

 private:
  Status Restore(const std::string& name, const Saved& saved);
};

// What the uninstall cleanup calls: puts back the values recorded in the directory's "devenv-state.json".
Status RemoveMachineEnv(const std::filesystem::path& dir, platform::Registry& reg);

}  // namespace ambertide::devenv
