#include "devenv/bundle.h"

#include <set>

#include "catrust/certificate.h"

namespace ambertide::devenv {

std::string BuildBundle(std::string_view roots, std::string_view org_ca) {
  std::string out;
  std::set<std::string> seen;
  for (std::string_view rest : {roots, org_ca}) {
    while (auto block = catrust::DecodePem(rest)) {
      rest = block->rest;
      if (block->block.type != "CERTIFICATE") continue;
      if (!seen.insert(catrust::Sha256Hex(block->block.bytes)).second) continue;
      out += catrust::EncodePem("CERTIFICATE", block->block.bytes);
    }
  }
  return out;
}

}  // namespace ambertide::devenv
