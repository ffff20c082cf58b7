#include "update/files.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/atomic_file.h"

namespace ambertide::update {

namespace fs = std::filesystem;
namespace bj = boost::json;

Paths::Paths(fs::path b)
    : binary(std::move(b)),
      staged(binary.string() + ".new"),
      prev(binary.string() + ".prev"),
      failed(binary.string() + ".failed"),
      pending(binary.parent_path() / kPendingFile),
      failed_list(binary.parent_path() / kFailedFile) {}

fs::path Paths::PrevOld(int64_t nanoseconds) const {
  return fs::path(binary.string() + ".prev-" + std::to_string(nanoseconds) + ".old");
}

bool Paths::IsPrevOld(std::string_view name) const {
  std::string prefix = binary.filename().string() + ".prev-";
  return name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".old");
}

std::string EncodePending(const Pending& p) {
  json::Writer w;
  w.BeginObject()
      .Key("from")
      .String(p.From)
      .Key("to")
      .String(p.To)
      .Key("attempts")
      .Int(p.Attempts)
      .EndObject();
  return w.Take();
}

Result<Pending> DecodePending(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::unexpected(value.error().Wrap(kPendingFile));
  if (!value->is_object()) {
    return std::unexpected(json::TypeError(*value, "pending", "object").Wrap(kPendingFile));
  }
  Pending p;
  json::ObjectDecoder d;
  d.String("from", &p.From).String("to", &p.To).Int("attempts", &p.Attempts);
  if (auto st = d.Decode(*value, {.allow_unknown = true}); !st) {
    return std::unexpected(st.error().Wrap(kPendingFile));
  }
  return p;
}

std::string EncodeFailed(const std::vector<std::string>& versions) {
  json::Writer w;
  w.BeginArray();
  for (const auto& v : versions) w.String(v);
  w.EndArray();
  return w.Take();
}

Result<std::vector<std::string>> DecodeFailed(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::unexpected(value.error().Wrap(kFailedFile));
  if (!value->is_array()) return std::unexpected(json::TypeError(*value, "", "array").Wrap(kFailedFile));
  std::vector<std::string> out;
  for (const auto& v : value->get_array()) {
    if (!v.is_string()) return std::unexpected(json::TypeError(v, "", "string").Wrap(kFailedFile));
    out.emplace_back(v.get_string());
  }
  return out;
}

namespace {

Error FsError(std::string_view op, const fs::path& a, const fs::path* b, const std::error_code& ec) {
  std::string text(op);
  text.append(" ").append(a.string());
  if (b) text.append(" ").append(b->string());
  text.append(": ").append(ec.message());
  return Error(std::move(text));
}

class RealFileOps : public FileOps {
 public:
  bool Exists(const fs::path& p) override {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }

  Result<std::optional<std::string>> Read(const fs::path& p) override {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) {
      return std::optional<std::string>();
    }
    auto data = platform::ReadFile(p);
    if (!data) return std::unexpected(data.error());
    return std::optional<std::string>(std::move(*data));
  }

  Status Write(const fs::path& p, std::string_view data, unsigned mode) override {
    return platform::WriteFileAtomic(p, data, platform::TempName::kDotTmp, mode);
  }

  Status Rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Fail(FsError("rename", from, &to, ec));
    return Ok();
  }

  Status Link(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return Ok();
    if (ec == std::errc::file_exists || ec == std::errc::no_such_file_or_directory) {
      return Fail(FsError("link", from, &to, ec));
    }
    // File systems without hard links get a copy; the swap's recovery needs only a second file.
    std::error_code copy_ec;
    fs::copy_file(from, to, fs::copy_options::none, copy_ec);
    if (copy_ec) {
      fs::remove(to, ec);
      return Fail(FsError("link", from, &to, copy_ec));
    }
    return Ok();
  }

  Status Remove(const fs::path& p) override {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Fail(FsError("remove", p, nullptr, ec));
    return Ok();
  }

  std::vector<std::string> List(const fs::path& dir) override {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }
};

}  // namespace

FileOps& RealFiles() {
  static RealFileOps ops;
  return ops;
}

Result<std::vector<std::string>> ReadFailed(FileOps& ops, const Paths& paths) {
  auto data = ops.Read(paths.failed_list);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::vector<std::string>{};
  return DecodeFailed(**data);
}

Status AddFailed(FileOps& ops, const Paths& paths, std::string_view version) {
  auto list = ReadFailed(ops, paths);
  if (!list) return std::unexpected(list.error());
  if (std::find(list->begin(), list->end(), version) != list->end()) return Ok();
  list->emplace_back(version);
  return ops.Write(paths.failed_list, EncodeFailed(*list), platform::kOwnerOnly);
}

}  // namespace ambertide::update
