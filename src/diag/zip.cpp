#include "diag/zip.h"

#include <zip.h>

#include <chrono>
#include <ctime>

namespace ambertide::diag {

namespace {

std::string ZipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

}  // namespace

Result<std::string> WriteZip(const std::vector<ZipEntry>& entries, SystemTime modified) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) return Fail("zip: " + ZipErrorText(&err));
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (archive == nullptr) {
    zip_source_free(out);
    return Fail("zip: " + ZipErrorText(&err));
  }
  // The archive frees its source when closed; keep it to read the bytes back.
  zip_source_keep(out);
  auto fail = [&](std::string what) {
    std::string text = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(out);
    return Fail("zip: " + text);
  };
  time_t mtime = std::chrono::system_clock::to_time_t(modified);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    if (src == nullptr) return fail(e.name);
    zip_int64_t index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(e.name);
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive, i, mtime, 0) != 0) {
      return fail(e.name);
    }
  }
  if (zip_close(archive) != 0) return fail("close");

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
    std::string text = zip_error_strerror(zip_source_error(out));
    zip_source_free(out);
    return Fail("zip: read back: " + text);
  }
  std::string bytes(st.size, '\0');
  zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return Fail("zip: read back: short read");
  return bytes;
}

Result<std::vector<ZipEntry>> ReadZip(std::string_view data, size_t max_bytes) {
  // libzip takes an empty buffer for an empty archive; nobody sends one.
  if (data.empty()) return Fail("unzip: empty input");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) return Fail("unzip: " + ZipErrorText(&err));
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (archive == nullptr) {
    zip_source_free(src);
    return Fail("unzip: " + ZipErrorText(&err));
  }
  std::vector<ZipEntry> out;
  size_t total = 0;
  auto fail = [&](std::string text) {
    zip_discard(archive);
    return Fail("unzip: " + text);
  };
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(archive, index, 0, &st) != 0) return fail(zip_strerror(archive));
    if (st.size > max_bytes - total)
      return fail("archive is larger than " + std::to_string(max_bytes) + " bytes");
    ZipEntry e{.name = st.name,
               .data = std::string(st.size, '\0'),
               .modified = std::chrono::system_clock::from_time_t(st.mtime),
               .deflated = st.comp_method == ZIP_CM_DEFLATE};
    zip_file_t* f = zip_fopen_index(archive, index, 0);
    if (f == nullptr) return fail(zip_strerror(archive));
    zip_int64_t n = zip_fread(f, e.data.data(), e.data.size());
    zip_fclose(f);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return fail(e.name + ": short read");
    total += st.size;
    out.push_back(std::move(e));
  }
  zip_discard(archive);
  return out;
}

}  // namespace ambertide::diag
