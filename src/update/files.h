// The files the updater keeps beside the executable: the staged, previous and rolled-back executables,
// "update-pending.json" (an installation awaiting confirmation) and "update-failed.json" (versions that were
// rolled back), with their records and the few file operations the swap is made of. The operations sit
// behind an interface so that tests can stop the updater between any two of them, as a crash would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambertide::update {

inline constexpr std::string_view kPendingFile = "update-pending.json";
inline constexpr std::string_view kFailedFile = "update-failed.json";

// The names around the running executable `binary`.
struct Paths {
  explicit Paths(std::filesystem::path binary);

  std::filesystem::path binary;
  std::filesystem::path staged;  // binary + ".new"
  std::filesystem::path prev;    // binary + ".prev"
  std::filesystem::path failed;  // binary + ".failed"
  std::filesystem::path pending;
  std::filesystem::path failed_list;

  // binary + ".prev-" + nanoseconds + ".old": an older ".prev" pushed aside.
  std::filesystem::path PrevOld(int64_t nanoseconds) const;
  // Whether name (a file name in the executable's directory) is such a pushed-aside file.
  bool IsPrevOld(std::string_view name) const;
};

// "update-pending.json".
struct Pending {
  std::string From;      // the version before the swap
  std::string To;        // the installed version
  int64_t Attempts = 0;  // starts of the new version so far
  bool operator==(const Pending&) const = default;
};

// Members in the order "from", "to", "attempts".
std::string EncodePending(const Pending& p);
Result<Pending> DecodePending(std::string_view text);
// "update-failed.json": an array of version strings.
std::string EncodeFailed(const std::vector<std::string>& versions);
Result<std::vector<std::string>> DecodeFailed(std::string_view text);

// The file operations of staging, swapping and rolling back. Errors read like "rename A B: <cause>".
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual bool Exists(const std::filesystem::path& p) = 0;
  // Nothing when the file does not exist.
  virtual Result<std::optional<std::string>> Read(const std::filesystem::path& p) = 0;
  // Replaces p through p + ".tmp" renamed over it, with the given permissions.
  virtual Status Write(const std::filesystem::path& p, std::string_view data, unsigned mode) = 0;
  // Renames from over to (an existing to is replaced in one step).
  virtual Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes to a second name of from (a copy where the file system has no hard links); to must not exist.
  virtual Status Link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A missing file is no error.
  virtual Status Remove(const std::filesystem::path& p) = 0;
  // The names of the files in a directory (none when it cannot be read).
  virtual std::vector<std::string> List(const std::filesystem::path& dir) = 0;
};

// The real file system.
FileOps& RealFiles();

// The versions recorded as rolled back; none when the file does not exist. A file that cannot be read or
// decoded is an error: nothing may be installed while the record of failures is unknown.
Result<std::vector<std::string>> ReadFailed(FileOps& ops, const Paths& paths);
// Adds version to "update-failed.json" unless it is listed.
Status AddFailed(FileOps& ops, const Paths& paths, std::string_view version);

}  // namespace ambertide::update
