#include "base/zip.h"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>

namespace dovrel::zip {

namespace {

std::string SizeText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string ErrorText(zip_error_t* e) { return zip_error_strerror(e); }

}  // namespace

std::string TooManyEntriesText(uint64_t count, uint64_t cap) {
  return fmt::format("壓縮檔內的項目太多（{} 個，上限 {} 個）", count, cap);
}

std::string EntryTooLargeText(uint64_t cap) {
  return fmt::format("解壓後的大小超過上限（{}）", SizeText(cap));
}

Result<std::unique_ptr<Archive>> Archive::Open(std::string_view bytes, size_t max_entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (z == nullptr) {
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return Fail(text);
  }
  zip_error_fini(&err);
  return Adopt(z, max_entries);
}

Result<std::unique_ptr<Archive>> Archive::OpenFile(const std::string& path, size_t max_entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  return Adopt(z, max_entries);
}

Result<std::unique_ptr<Archive>> Archive::Adopt(zip_t* z, size_t max_entries) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) {
    zip_discard(z);
    return Fail("壓縮檔目錄無法讀取");
  }
  if (static_cast<uint64_t>(n) > max_entries) {
    zip_discard(z);
    return Fail(TooManyEntriesText(static_cast<uint64_t>(n), max_entries), ErrorKind::TooLarge);
  }
  return std::unique_ptr<Archive>(new Archive(z, static_cast<size_t>(n)));
}

Archive::~Archive() { zip_discard(zip_); }

std::string Archive::Name(size_t index) const {
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
  return name == nullptr ? std::string() : std::string(name);
}

Result<Archive::EntryInfo> Archive::Info(size_t index) const {
  EntryInfo info;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) return Fail(zip_strerror(zip_));
  if (st.valid & ZIP_STAT_SIZE) info.declaredSize = st.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip_, index, 0, &opsys, &attributes) != 0) {
    return Fail(zip_strerror(zip_));
  }
  // Unix makers (and macOS, which writes the same system byte) keep st_mode in the high half.
  if (opsys == ZIP_OPSYS_UNIX) {
    info.unixMode = true;
    info.mode = attributes >> 16;
  }
  return info;
}

Status Archive::Stream(size_t index, uint64_t max_bytes,
                       const std::function<bool(std::string_view)>& sink,
                       bool* open_failed) const {
  if (open_failed != nullptr) *open_failed = true;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > max_bytes) {
    return Fail(EntryTooLargeText(max_bytes), ErrorKind::TooLarge);
  }
  zip_file_t* f = zip_fopen_index(zip_, index, 0);
  if (f == nullptr) return Fail(zip_strerror(zip_));
  if (open_failed != nullptr) *open_failed = false;
  // One piece at a time; the declared size may lie, so the count of bytes actually produced
  // is what the cap is held against.
  static constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  uint64_t total = 0;
  Status result;
  for (;;) {
    const zip_int64_t got = zip_fread(f, buf.get(), kPiece);
    if (got < 0) {
      result = Fail(zip_file_strerror(f));
      break;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > max_bytes) {
      result = Fail(EntryTooLargeText(max_bytes), ErrorKind::TooLarge);
      break;
    }
    if (!sink(std::string_view(buf.get(), static_cast<size_t>(got)))) break;
  }
  zip_fclose(f);
  return result;
}

Result<std::string> Archive::ReadAll(size_t index, uint64_t max_bytes,
                                     bool* open_failed) const {
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size <= max_bytes) {
    // The declared size may lie; reserve no more than a modest amount on its word.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, 64u << 20)));
  }
  auto s = Stream(index, max_bytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }, open_failed);
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace dovrel::zip
