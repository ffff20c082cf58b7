#include "agent/machine_roots.h"

#include <string>
#include <vector>

#include "net/tls.h"

namespace ambertide::agent {

Status LoadMachineRoots(const platform::CertStore& store) {
  auto roots = store.List();
  if (!roots) return Fail(roots.error().Wrap("machine roots"));
  std::vector<std::string> der;
  der.reserve(roots->size());
  for (auto& root : *roots) der.push_back(std::move(root.der));
  net::SetMachineRoots(std::move(der));
  return Ok();
}

}  // namespace ambertide::agent
