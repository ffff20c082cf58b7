#include "agent/service_stopped.h"

#include "base/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/services.h"

namespace ambertide::agent {

Status markStopped(const std::filesystem::path& dir, SystemTime t) {
  json::Writer w;
  w.BeginObject().Key("at").String(FormatRFC3339Nano(t)).Key("os").String(platform::OsName()).EndObject();
  return platform::WriteFileAtomic(dir / kServiceStoppedFile, w.Take(), platform::TempName::kDotTmp,
                                   platform::kOwnerOnly);
}

void reportStopped(const std::filesystem::path& dir, heartbeat::Repairs& repairs, const Logger& logger) {
  std::error_code ec;
  if (!std::filesystem::remove(dir / kServiceStoppedFile, ec) || ec) return;
  logger.Warn("tamper_repaired", {{"kind", heartbeat::kRepairServiceStopped}});
  repairs.AddKind(heartbeat::kRepairServiceStopped);
}

}  // namespace ambertide::agent
