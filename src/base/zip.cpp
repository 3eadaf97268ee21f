/*
 * Opens ZIP archives through libzip from memory, a path or a descriptor, and before handing one
 * out checks its raw bytes independently: Adopt refuses too many entries and, through
 * CheckNoOverlap, any two entries whose local header and data share bytes. CheckNoOverlap finds
 * the central directory from the end record, walks its records through a RangeReader over the
 * memory or the file, and compares the spans they point at. Stream holds the bytes libzip actually
 * produces against max_bytes, and ReadAll gathers Stream's pieces into one string.
 */
#include "base/zip.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace dovrel::zip {

namespace {

std::string SizeText(uint64_t bytes) {
  // Uses the largest unit that divides the size exactly: 64 << 20 gives "64 MiB", 3072 gives "3
  // KiB", 1536 gives "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string ErrorText(zip_error_t* e) { return zip_error_strerror(e); }

uint64_t Le(const char* p, int bytes) {
  uint64_t v = 0;
  // Little-endian, as ZIP stores numbers: the bytes 0x34 0x12 read with bytes = 2 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Where one entry's stored bytes lie in the archive: from its local header to the end of its
// data.
struct Span {
  uint64_t from = 0, to = 0;
};

// The central directory's place and size, from the end record (and its ZIP64 form).
bool FindDirectory(const Archive::RangeReader& read, uint64_t size, uint64_t* offset,
                   uint64_t* bytes) {
  // 22 bytes is the smallest end record, one with an empty comment.
  if (size < 22) return false;
  // The end record may be followed by a comment of up to 0xFFFF bytes and preceded by the 20-byte
  // ZIP64 locator, so this tail holds both; a smaller archive is read whole.
  const size_t tail = static_cast<size_t>(std::min<uint64_t>(size, 22 + 0xFFFF + 20));
  std::vector<char> buf(tail);
  if (!read(size - tail, tail, buf.data())) return false;
  // Scans backward from the last offset where a 22-byte record fits, so the signature nearest the
  // end is taken.
  for (size_t at = tail - 22 + 1; at-- > 0;) {
    if (std::memcmp(buf.data() + at, "PK\x05\x06", 4) != 0) continue;
    *bytes = Le(buf.data() + at + 12, 4);
    *offset = Le(buf.data() + at + 16, 4);
    // A ZIP64 locator right in front gives, at its offset 8, where the 56-byte ZIP64 end record
    // lies; its 8-byte size and offset at 40 and 48 replace the short ones, and an unreadable or
    // unsigned record counts as no directory.
    if (at >= 20 && std::memcmp(buf.data() + at - 20, "PK\x06\x07", 4) == 0) {
      char z64[56];
      const uint64_t where = Le(buf.data() + at - 20 + 8, 8);
      if (!read(where, sizeof z64, z64) || std::memcmp(z64, "PK\x06\x06", 4) != 0) return false;
      *bytes = Le(z64 + 40, 8);
      *offset = Le(z64 + 48, 8);
    }
    return true;
  }
  return false;
}

// Refuses an archive in which two entries' local headers and data share bytes. libzip reads
// every entry through its central record alone, so such entries would each unpack the same
// stored data again. Headers it cannot place are left to libzip, which fails on reading them.
Status CheckNoOverlap(const Archive::RangeReader& read, uint64_t size, uint64_t count) {
  uint64_t dir = 0, dir_bytes = 0;
  // The range test is written as dir_bytes > size - dir so that it cannot overflow.
  if (!FindDirectory(read, size, &dir, &dir_bytes) || dir > size || dir_bytes > size - dir) {
    return {};
  }
  std::vector<Span> spans;
  // Adopt has already held count to max_entries, so this reservation is bounded.
  spans.reserve(static_cast<size_t>(count));
  // The directory is read a piece at a time; a record never spans more than 46 + 3 * 64 KiB.
  std::vector<char> rec(46 + 3 * 0xFFFF);
  // A record that cannot be read or lacks its signature ends the walk; the spans gathered so far
  // are still compared.
  for (uint64_t at = dir; at + 46 <= dir + dir_bytes && spans.size() < count;) {
    if (!read(at, 46, rec.data()) || std::memcmp(rec.data(), "PK\x01\x02", 4) != 0) break;
    // Fixed-part offsets: compressed size at 20, uncompressed at 24, name, extra and comment
    // lengths at 28, 30 and 32, local header offset at 42.
    const size_t name_len = Le(rec.data() + 28, 2), extra_len = Le(rec.data() + 30, 2),
                 comment_len = Le(rec.data() + 32, 2);
    uint64_t comp = Le(rec.data() + 20, 4), plain = Le(rec.data() + 24, 4),
             local = Le(rec.data() + 42, 4);
    // Only the extra field is read, into the buffer after the fixed part; the name and comment are
    // stepped over.
    if (!read(at + 46 + name_len, extra_len, rec.data() + 46)) break;
    // ZIP64 sizes and offset stand in the extra field, each only when its short field is full.
    for (size_t e = 0; e + 4 <= extra_len;) {
      const char* x = rec.data() + 46 + e;
      const size_t id = Le(x, 2), len = Le(x + 2, 2);
      if (id == 0x0001) {
        size_t k = 4;
        auto take = [&](uint64_t& v) {
          // A value is read only when it lies inside both this field's declared length and the
          // extra data actually read.
          if (v == 0xFFFFFFFF && k + 8 <= 4 + len && e + k + 8 <= extra_len) {
            v = Le(x + k, 8);
            k += 8;
          }
        };
        take(plain), take(comp), take(local);
        break;
      }
      e += 4 + len;
    }
    (void)plain;
    char head[30];
    // Fallback when the local header cannot be read: the data is placed by the central name
    // length, with no extra field.
    uint64_t data = local + 30 + name_len;
    if (read(local, sizeof head, head) && std::memcmp(head, "PK\x03\x04", 4) == 0) {
      // The local header's own name and extra lengths, which may differ from the central record's,
      // place the start of the data.
      data = local + 30 + Le(head + 26, 2) + Le(head + 28, 2);
    }
    spans.push_back({local, data + comp});
    at += 46 + name_len + extra_len + comment_len;
  }
  // Once sorted by start, any overlap shows between neighbours: spans 0..100 and 60..160 fail,
  // while 0..100 and 100..200 only touch and pass.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].from < spans[i - 1].to) return Fail(std::string(kOverlapText));
  }
  return {};
}

Archive::RangeReader MemoryReader(std::string_view bytes) {
  return [bytes](uint64_t offset, size_t n, char* out) {
    // The test compares n with size - offset, so offset + n can never overflow.
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, n);
    return true;
  };
}

Archive::RangeReader FileReader(int fd) {
  return [fd](uint64_t offset, size_t n, char* out) {
    while (n > 0) {
      // Short reads continue where they stopped and EINTR retries; end of file or any other error
      // gives false.
      const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got, offset += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
    }
    return true;
  };
}

uint64_t FileSize(int fd) {
  struct stat st;
  // A failed fstat or a non-positive size gives 0, which FindDirectory treats as no directory, so
  // the overlap check passes.
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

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
  // With freep 0 libzip never frees the bytes, which stay the caller's.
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
    // A source that failed to open is still ours to free.
    zip_source_free(src);
    return Fail(text);
  }
  zip_error_fini(&err);
  return Adopt(z, max_entries, MemoryReader(bytes), bytes.size());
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
  // A second descriptor serves only the overlap check's reads inside Adopt, which keeps no reader,
  // so it is closed right after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    zip_discard(z);
    return Fail(std::strerror(errno));
  }
  auto out = Adopt(z, max_entries, FileReader(fd), FileSize(fd));
  ::close(fd);
  return out;
}

Result<std::unique_ptr<Archive>> Archive::OpenFd(int fd, size_t max_entries) {
  // libzip takes the descriptor it is given and closes it with the archive.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(std::strerror(errno));
  int code = 0;
  // The duplicate goes to libzip, while the overlap check reads through the caller's fd, which is
  // never closed here.
  zip_t* z = zip_fdopen(own, 0, &code);
  if (z == nullptr) {
    ::close(own);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = ErrorText(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  return Adopt(z, max_entries, FileReader(fd), FileSize(fd));
}

Result<std::unique_ptr<Archive>> Archive::Adopt(zip_t* z, size_t max_entries,
                                                const RangeReader& read, uint64_t size) {
  // Checked in order: readable count, count within max_entries, then overlap; every failure
  // discards z first.
  const zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) {
    zip_discard(z);
    return Fail("壓縮檔目錄無法讀取");
  }
  if (static_cast<uint64_t>(n) > max_entries) {
    zip_discard(z);
    return Fail(TooManyEntriesText(static_cast<uint64_t>(n), max_entries), ErrorKind::TooLarge);
  }
  if (auto s = CheckNoOverlap(read, size, static_cast<uint64_t>(n)); !s) {
    zip_discard(z);
    return std::unexpected(s.error());
  }
  // The Archive takes z over, and its destructor discards it.
  return std::unique_ptr<Archive>(new Archive(z, static_cast<size_t>(n)));
}

Archive::~Archive() { zip_discard(zip_); }

std::string Archive::Name(size_t index) const {
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
  // An index libzip does not know gives an empty string, which looks the same as an empty stored
  // name.
  return name == nullptr ? std::string() : std::string(name);
}

Result<Archive::EntryInfo> Archive::Info(size_t index) const {
  EntryInfo info;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) return Fail(zip_strerror(zip_));
  // Without a size from libzip, declaredSize stays 0.
  if (st.valid & ZIP_STAT_SIZE) info.declaredSize = st.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip_, index, 0, &opsys, &attributes) != 0) {
    return Fail(zip_strerror(zip_));
  }
  // Unix makers (and macOS, which writes the same system byte) keep st_mode in the high half.
  if (opsys == ZIP_OPSYS_UNIX) {
    info.unixMode = true;
    // Attributes 0x81A40000, for example, give mode 0x81A4: a regular file with permissions 0644.
    info.mode = attributes >> 16;
  }
  return info;
}

Status Archive::Stream(size_t index, uint64_t max_bytes,
                       const std::function<bool(std::string_view)>& sink,
                       bool* open_failed) const {
  // Starts true so that every return before the entry is open reports as an open failure.
  if (open_failed != nullptr) *open_failed = true;
  zip_stat_t st;
  zip_stat_init(&st);
  // A declared size past the cap fails before opening; when stat gives no size, only the count of
  // bytes produced guards.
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
    // Checked before the sink sees the piece. An entry declaring 10 KiB that unpacks to 200 KiB
    // under a 100 KiB cap sends its first 64 KiB, then the second piece brings the total to 128
    // KiB and fails TooLarge.
    if (total > max_bytes) {
      result = Fail(EntryTooLargeText(max_bytes), ErrorKind::TooLarge);
      break;
    }
    // A sink returning false ends the read with success.
    if (!sink(std::string_view(buf.get(), static_cast<size_t>(got)))) break;
  }
  // Every path after a successful open passes here, errors included.
  zip_fclose(f);
  return result;
}

Result<std::string> Archive::ReadAll(size_t index, uint64_t max_bytes,
                                     bool* open_failed) const {
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  // Reserved only when the declared size is within the cap; past it, Stream fails before reading.
  if (zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size <= max_bytes) {
    // The declared size may lie; reserve no more than a modest amount on its word.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, 64u << 20)));
  }
  auto s = Stream(index, max_bytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }, open_failed);
  // On failure the partial content is dropped, and open_failed keeps what Stream set.
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace dovrel::zip
