// The support-report outbox: every report the user sends is first stored in the agent directory's
// "reports" folder and then sent to the platform, so that a report written while the platform cannot be
// reached goes out later, oldest first, and survives restarts. At most 20 reports wait at once; finished
// ones stay a week. All calls are blocking (file and platform I/O): run them on worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "net/http_client.h"
#include "report/record.h"

namespace ambertide::report {

inline constexpr std::string_view kReportsDir = "reports";
inline constexpr std::string_view kCreatePath = "/agent/v1/support-reports";
inline constexpr size_t kMaxPending = 20;
inline constexpr size_t kMaxAnswerBytes = 64 << 10;
inline constexpr std::chrono::seconds kHttpTimeout{120};
inline constexpr std::chrono::seconds kFlushPeriod{60};
inline constexpr std::chrono::hours kKeepFinished{7 * 24};
// Report files larger than this are not reports (descriptions are cut to 4000 characters upstream).
inline constexpr size_t kMaxRecordBytes = 1 << 20;

// The platform refused the report (a 4xx other than 401 and 429): "report: refused: <code>". The
// report is kept as refused and never sent again; the tray shows it as disabled.
inline constexpr ErrorId kErrRefused{"report: refused"};
// The report could not be stored (folder not creatable, disk full, write failure): nothing was queued.
// Text "report: cannot store the report: <cause>".
inline constexpr ErrorId kErrNotStored{"report: cannot store the report"};
// kMaxPending reports already wait: "report: <n> reports are already waiting to be sent".
inline constexpr ErrorId kErrTooManyPending{"report: too many reports are waiting to be sent"};

class Outbox {
 public:
  // Writes a file atomically with owner-only permissions (tests substitute failures).
  using FileWriter = std::function<Status(const std::filesystem::path& path, std::string_view data)>;

  struct Params {
    std::filesystem::path Dir;  // the agent directory; reports live in Dir / "reports"
    std::string Server;         // platform base URL without trailing "/"
    std::string Key;            // device key
    std::shared_ptr<net::HttpClient> Http;
    Logger Log;
    std::function<SystemTime()> Now;  // none: the clock
    FileWriter WriteFile;             // none: platform::WriteFileAtomic with ".tmp", 0600
  };

  explicit Outbox(Params p);

  // Stores a new report (category, app, description from `report`; a non-empty bundle goes with it) and
  // tries to send it at once. Returns the report with what sending learned: sent with the platform's
  // reference, or still pending ("report_queued" logged) when the platform could not be reached or
  // answered a passing failure. Errors: kErrNotStored, kErrTooManyPending (nothing written), kErrRefused
  // (stored as refused).
  Result<Report> Submit(const Ctx& ctx, std::string_view bundle, Report report);

  // Sends the pending reports oldest first; the first passing failure ends the flush (returned) and
  // nothing is pruned. A refusal moves on. When every pending report was tried, reports sent or refused
  // more than 7 days after their creation are deleted, with leftover bundle and temporary files.
  Status Flush(const Ctx& ctx);

  // Flushes every kFlushPeriod until ctx is cancelled.
  void Run(const Ctx& ctx);

  // Every readable report, oldest first (for tests and tools).
  std::vector<Report> List();

 private:
  std::filesystem::path JsonPath(std::string_view id) const;
  std::filesystem::path BundlePath(std::string_view id) const;
  SystemTime Now() const;
  // Reads the folder: readable reports oldest first; files that are not reports are moved aside.
  std::vector<Report> ReadAllLocked();
  Status SaveLocked(const Report& r);
  Status SendLocked(const Ctx& ctx, Report& r);
  Status UploadBundleLocked(const Ctx& ctx, Report& r);
  Status Refusal(Report& r, int status, std::string_view body);
  void PruneLocked(const std::vector<Report>& reports);

  Params p_;
  std::filesystem::path dir_;
  std::mutex mu_;
};

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// A path segment with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string EscapePathSegment(std::string_view s);

}  // namespace ambertide::report
