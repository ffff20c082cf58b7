#include "update/swap.h"

#include "platform/atomic_file.h"

namespace ambertide::update {

namespace {

Status WritePending(FileOps& ops, const Paths& p, const Pending& rec) {
  return ops.Write(p.pending, EncodePending(rec), platform::kOwnerOnly);
}

}  // namespace

Status Swap(FileOps& ops, const std::filesystem::path& binary, std::string_view from, std::string_view to,
            int64_t now_ns) {
  Paths p(binary);
  if (auto st = WritePending(ops, p, Pending{std::string(from), std::string(to), 0}); !st) return st;
  if (ops.Exists(p.prev)) {
    // An older previous executable is no longer needed; it goes at the next start.
    if (!ops.Rename(p.prev, p.PrevOld(now_ns))) (void)ops.Remove(p.prev);
  }
  if (auto st = ops.Link(p.binary, p.prev); !st) {
    (void)ops.Remove(p.pending);
    return st;
  }
  if (auto st = ops.Rename(p.staged, p.binary); !st) {
    // The executable was never touched: only its second name and the record go.
    (void)ops.Remove(p.prev);
    (void)ops.Remove(p.pending);
    return st;
  }
  return Ok();
}

StartCheck OnStart(const std::filesystem::path& executable, std::string_view current, FileOps& ops) {
  Paths p(executable);
  for (const auto& name : ops.List(p.binary.parent_path())) {
    if (p.IsPrevOld(name)) (void)ops.Remove(p.binary.parent_path() / name);
  }
  // A staged file left by a stop between staging and swapping is never installed later.
  (void)ops.Remove(p.staged);

  auto data = ops.Read(p.pending);
  if (!data) return {.error = data.error()};
  if (!*data) return {};
  auto rec = DecodePending(**data);
  if (!rec) return {.error = rec.error()};

  if (rec->To != current) {
    // The swap did not take effect (or a rollback already did).
    if (auto st = ops.Remove(p.pending); !st) return {.error = st.error()};
    return {};
  }
  if (rec->Attempts < kMaxUnconfirmedStarts) {
    rec->Attempts = std::max<int64_t>(rec->Attempts, 0) + 1;
    if (auto st = WritePending(ops, p, *rec); !st) return {.error = st.error()};
    return {};
  }

  // The third start without a confirmation: roll back. The failure is recorded first, so that a stop
  // anywhere below can never lead to installing this version again.
  if (!ops.Exists(p.prev)) {
    return {.error = Error("update: rollback: " + p.prev.string() + ": no such file or directory")};
  }
  Status recorded = AddFailed(ops, p, rec->To);
  (void)ops.Remove(p.failed);
  if (auto st = ops.Link(p.binary, p.failed); !st) return {.error = st.error().Wrap("update: rollback")};
  if (auto st = ops.Rename(p.prev, p.binary); !st) {
    (void)ops.Remove(p.failed);
    return {.error = st.error().Wrap("update: rollback")};
  }
  StartCheck out{.rolled_back = true};
  if (!recorded) out.error = recorded.error();
  if (auto st = ops.Remove(p.pending); !st && !out.error) out.error = st.error();
  return out;
}

Status Commit(const std::filesystem::path& executable, std::string_view current, FileOps& ops) {
  Paths p(executable);
  auto data = ops.Read(p.pending);
  if (!data) return std::unexpected(data.error());
  if (!*data) return Ok();
  auto rec = DecodePending(**data);
  if (rec && rec->To != current) return Ok();
  return ops.Remove(p.pending);
}

}  // namespace ambertide::update

namespace ambertide::update {

std::optional<int64_t> PendingAttempts(const std::filesystem::path& executable, FileOps& ops) {
  Paths p(executable);
  auto data = ops.Read(p.pending);
  if (!data || !*data) return std::nullopt;
  auto rec = DecodePending(**data);
  if (!rec) return std::nullopt;
  return rec->Attempts;
}

StartCheck CountFailedStart(const std::filesystem::path& executable, std::optional<int64_t> attempts_before,
                            FileOps& ops) {
  // No record before the start: nothing was pending (or this run installed a release and asked for the
  // restart). A changed count: the start check ran and counted this start itself.
  if (!attempts_before) return {};
  Paths p(executable);
  auto data = ops.Read(p.pending);
  if (!data) return {.error = data.error()};
  if (!*data) return {};
  auto rec = DecodePending(**data);
  if (!rec) return {.error = rec.error()};
  if (rec->Attempts != *attempts_before) return {};
  return OnStart(executable, rec->To, ops);
}

}  // namespace ambertide::update
