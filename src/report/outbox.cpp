#include "report/outbox.h"

#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.h"

namespace ambertide::report {

namespace fs = std::filesystem;

namespace {

// Room left on the disk besides the report itself, so that a report never fills it up.
constexpr uintmax_t kSpaceMargin = 1 << 20;
// Refusal codes are kept and shown in logs; a platform could send anything.
constexpr size_t kMaxCodeLength = 64;

std::string PathText(const fs::path& p) { return p.filename().string(); }

Error NotStored(const Error& cause) {
  return Error(kErrNotStored).Rewrite(std::string(kErrNotStored.text) + ": " + cause.text());
}

std::string CleanCode(std::string code) {
  if (code.size() > kMaxCodeLength) code.resize(kMaxCodeLength);
  for (char& c : code) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '_';
  }
  return code;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Outbox::Outbox(Params p) : p_(std::move(p)), dir_(p_.Dir / kReportsDir) {
  if (!p_.WriteFile) {
    p_.WriteFile = [](const fs::path& path, std::string_view data) {
      return platform::WriteFileAtomic(path, data, platform::TempName::kDotTmp, platform::kOwnerOnly);
    };
  }
}

fs::path Outbox::JsonPath(std::string_view id) const { return dir_ / (std::string(id) + ".json"); }
fs::path Outbox::BundlePath(std::string_view id) const { return dir_ / (std::string(id) + ".zip"); }
SystemTime Outbox::Now() const { return p_.Now ? p_.Now() : std::chrono::system_clock::now(); }

std::vector<Report> Outbox::ReadAllLocked() {
  std::vector<Report> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return out;
  // A file that cannot be a report is moved aside once (and logged), so that it neither blocks the
  // others nor is read again every minute.
  auto move_aside = [&](const fs::path& file, const std::string& why) {
    p_.Log.Warn("report_unreadable", {{"file", PathText(file)}, {"error", why}});
    std::error_code rename_ec;
    fs::rename(file, fs::path(file.string() + ".corrupt"), rename_ec);
  };
  for (const auto& entry : it) {
    const fs::path& file = entry.path();
    if (file.extension() != ".json") continue;
    std::error_code st_ec;
    if (!entry.is_regular_file(st_ec)) continue;
    uintmax_t bytes = entry.file_size(st_ec);
    if (st_ec) continue;  // gone meanwhile, or not readable now: the next flush looks again
    if (bytes > kMaxRecordBytes) {
      move_aside(file, "larger than " + std::to_string(kMaxRecordBytes) + " bytes");
      continue;
    }
    auto text = platform::ReadFile(file);
    if (!text) {
      // Perhaps passing (a virus scanner holding it): try again at the next flush.
      p_.Log.Warn("report_unreadable", {{"file", PathText(file)}, {"error", text.error()}});
      continue;
    }
    auto r = DecodeReport(*text);
    if (!r) {
      move_aside(file, r.error().text());
      continue;
    }
    // The identifier names the bundle file; only the one matching the file's own name is trusted.
    if (file.stem().string() != r->client_id) {
      move_aside(file, "client_id does not match the file name");
      continue;
    }
    out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [](const Report& a, const Report& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.client_id < b.client_id;
  });
  return out;
}

Status Outbox::SaveLocked(const Report& r) { return p_.WriteFile(JsonPath(r.client_id), EncodeReport(r)); }

Result<Report> Outbox::Submit(const Ctx& ctx, std::string_view bundle, Report report) {
  std::lock_guard lock(mu_);
  if (auto st = platform::CreateOwnerOnlyDir(dir_); !st) return std::unexpected(NotStored(st.error()));
  size_t pending = 0;
  for (const auto& r : ReadAllLocked()) pending += r.Pending() ? 1 : 0;
  if (pending >= kMaxPending) {
    return std::unexpected(
        Error(kErrTooManyPending)
            .Rewrite("report: " + std::to_string(pending) + " reports are already waiting to be sent"));
  }
  std::error_code ec;
  fs::space_info space = fs::space(dir_, ec);
  if (!ec && space.available < bundle.size() + kSpaceMargin) {
    return std::unexpected(NotStored(Error("not enough free disk space")));
  }

  Report r{.client_id = NewClientId(),
           .category = std::move(report.category),
           .app = std::move(report.app),
           .description = std::move(report.description),
           .has_bundle = !bundle.empty(),
           .created_at = Now()};
  if (r.has_bundle) {
    if (auto st = p_.WriteFile(BundlePath(r.client_id), bundle); !st) {
      fs::remove(BundlePath(r.client_id), ec);
      return std::unexpected(NotStored(st.error()));
    }
  }
  if (auto st = SaveLocked(r); !st) {
    fs::remove(BundlePath(r.client_id), ec);
    fs::remove(JsonPath(r.client_id), ec);
    return std::unexpected(NotStored(st.error()));
  }

  if (auto st = SendLocked(ctx, r); !st) {
    if (Is(st.error(), kErrRefused)) return std::unexpected(st.error());
    p_.Log.Info("report_queued", {{"error", st.error()}});
  }
  return r;
}

Status Outbox::SendLocked(const Ctx& parent, Report& r) {
  Ctx ctx = Ctx::WithTimeout(parent, kHttpTimeout);
  // A report created before whose bundle did not arrive is not created twice.
  if (r.report_id.empty()) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = p_.Server + std::string(kCreatePath);
    req.headers = {{"Authorization", "Bearer " + p_.Key}, {"Content-Type", "application/json"}};
    req.body = CreationRequest(r);
    req.limit = kMaxAnswerBytes;
    req.timeout = kHttpTimeout;
    if (!p_.Http) return Fail("report: no HTTP client");
    auto answer = p_.Http->Do(ctx, req);
    if (!answer) return std::unexpected(answer.error().Wrap("report"));
    if (answer->status != 200 && answer->status != 201) return Refusal(r, answer->status, answer->body);
    auto created = DecodeCreated(answer->body);
    if (!created) return std::unexpected(created.error().Wrap("report: unreadable answer"));
    if (created->upload_bundle && created->id.empty()) {
      return Fail("report: unreadable answer: no id to upload the bundle to");
    }
    r.report_id = created->id;
    r.reference = created->reference;
    r.support_contact = created->support_contact;
    if (created->upload_bundle) {
      // Keep the platform's identifier before the upload, whatever becomes of it.
      (void)SaveLocked(r);
      return UploadBundleLocked(ctx, r);
    }
    r.sent = true;
    std::error_code ec;
    fs::remove(BundlePath(r.client_id), ec);
    if (auto st = SaveLocked(r); !st) return st;
    p_.Log.Info("report_sent", {{"reference", r.reference}, {"bundle", false}});
    return Ok();
  }
  return UploadBundleLocked(ctx, r);
}

Status Outbox::UploadBundleLocked(const Ctx& ctx, Report& r) {
  fs::path bundle_path = BundlePath(r.client_id);
  std::error_code ec;
  bool uploaded = false;
  if (fs::exists(bundle_path, ec)) {
    auto bundle = platform::ReadFile(bundle_path);
    if (!bundle) return std::unexpected(bundle.error().Wrap("report: bundle"));
    net::HttpRequest req;
    req.method = "PUT";
    req.url = p_.Server + std::string(kCreatePath) + "/" + EscapePathSegment(r.report_id) + "/bundle";
    req.headers = {{"Authorization", "Bearer " + p_.Key},
                   {"Content-Type", "application/zip"},
                   {"X-Ambertide-Bundle-SHA256", Sha256Hex(*bundle)}};
    req.body = std::move(*bundle);
    req.limit = kMaxAnswerBytes;
    req.timeout = kHttpTimeout;
    if (!p_.Http) return Fail("report: no HTTP client");
    auto answer = p_.Http->Do(ctx, req);
    if (!answer) {
      (void)SaveLocked(r);
      return std::unexpected(answer.error().Wrap("report"));
    }
    if (answer->status != 204) return Refusal(r, answer->status, answer->body);
    uploaded = true;
  }
  // Without its bundle file (no bundle was given, or the file is gone) the report is complete as it is.
  r.sent = true;
  fs::remove(bundle_path, ec);
  if (auto st = SaveLocked(r); !st) return st;
  p_.Log.Info("report_sent", {{"reference", r.reference}, {"bundle", uploaded}});
  return Ok();
}

Status Outbox::Refusal(Report& r, int status, std::string_view body) {
  if (status < 400 || status > 499 || status == 401 || status == 429) {
    return Fail("report: platform answered " + std::to_string(status));
  }
  std::string code = CleanCode(RefusalCode(body));
  if (code.empty()) code = "http_" + std::to_string(status);
  r.refused = code;
  std::error_code ec;
  fs::remove(BundlePath(r.client_id), ec);
  (void)SaveLocked(r);
  return std::unexpected(Error(kErrRefused).Rewrite("report: refused: " + code));
}

Status Outbox::Flush(const Ctx& ctx) {
  std::lock_guard lock(mu_);
  std::vector<Report> reports = ReadAllLocked();
  for (auto& r : reports) {
    if (!r.Pending()) continue;
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    if (auto st = SendLocked(ctx, r); !st && !Is(st.error(), kErrRefused)) return st;
  }
  PruneLocked(reports);
  return Ok();
}

void Outbox::PruneLocked(const std::vector<Report>& reports) {
  SystemTime cutoff = Now() - kKeepFinished;
  std::error_code ec;
  for (const auto& r : reports) {
    if (r.Pending() || r.created_at >= cutoff) continue;
    fs::remove(JsonPath(r.client_id), ec);
    fs::remove(BundlePath(r.client_id), ec);
  }
  // Bundles without a report (a stop between the two writes, a report moved aside) and temporary files
  // of interrupted writes take disk space for nothing.
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path& file = entry.path();
    bool orphan = file.extension() == ".zip" && !fs::exists(JsonPath(file.stem().string()), ec);
    if (orphan || file.extension() == ".tmp") fs::remove(file, ec);
  }
}

void Outbox::Run(const Ctx& ctx) {
  while (!ctx.WaitFor(kFlushPeriod)) (void)Flush(ctx);
}

std::vector<Report> Outbox::List() {
  std::lock_guard lock(mu_);
  return ReadAllLocked();
}

}  // namespace ambertide::report
