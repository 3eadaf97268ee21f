/*
 * Builds ZIP archives in memory through libzip and then edits the finished bytes in ways libzip
 * will not write itself. Build writes the entries that Add and AddUnix collected, in their order,
 * into a growable buffer source and reads the bytes back after zip_close. The free functions work
 * on those bytes directly. They patch little-endian fields at fixed offsets of local headers,
 * central records and the end record. ShareEntryData, WriteSparseArchive and the helpers they call
 * need the end record to be the archive's last 22 bytes, so an archive with a comment or ZIP64
 * records makes them throw.
 */
#include "zip_builder.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace dovrel::testing {

// The entry keeps the Entry defaults of unix false and mode 0, so Build never makes it a folder
// entry and leaves its external attributes to libzip.
ZipBuilder& ZipBuilder::Add(std::string name, std::string data, Method method) {
  entries_.push_back({std::move(name), std::move(data), method});
  return *this;
}

// Only entries added here are checked for a trailing "/" in Build and get their mode written into
// the external attributes.
ZipBuilder& ZipBuilder::AddUnix(std::string name, std::string data, uint32_t mode, Method method) {
  entries_.push_back({std::move(name), std::move(data), method, true, mode});
  return *this;
}

std::string ZipBuilder::Build() const {
  zip_error_t err;
  zip_error_init(&err);
  // An empty buffer source that libzip grows as it writes. zip_source_keep adds a reference so the
  // source survives zip_close, which drops the archive's own reference, and the written bytes can
  // still be read back.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(out);
  // ZIP_TRUNCATE starts an empty archive whatever the source holds.
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip open");
  for (const Entry& e : entries_) {
    zip_int64_t idx = -1;
    // A folder entry ignores its data. A name ending in "/" given to plain Add is still added as a
    // file.
    if (e.unix && !e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 libzip does not take ownership of e.data. The bytes are read at zip_close,
      // while entries_ still holds them.
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    // Method::Store maps to ZIP_CM_STORE and everything else to deflate. The compression itself
    // happens at zip_close.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                             e.method == Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    // The st_mode goes into the upper 16 bits with the host system set to Unix. For example,
    // S_IFREG | 0755 (0x81ED) becomes 0x81ED0000.
    if (e.unix && zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0,
                                                   ZIP_OPSYS_UNIX, e.mode << 16) != 0) {
      throw std::runtime_error(std::string("zip attributes: ") + zip_strerror(z));
    }
  }
  // zip_close compresses and writes every entry into the kept source.
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(z));
  zip_stat_t st;
  zip_stat_init(&st);
  // stat gives the finished archive's size, and open prepares the source for reading from its
  // start.
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
    throw std::runtime_error("zip read back");
  }
  // One read must return the whole archive; a short read counts as failure.
  std::string bytes(st.size, '\0');
  if (zip_source_read(out, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
    throw std::runtime_error("zip read back");
  }
  zip_source_close(out);
  // Releases the reference taken by zip_source_keep, and with it the buffer.
  zip_source_free(out);
  return bytes;
}

namespace {

// Little-endian: bytes 0x34 0x12 give 0x1234. The unsigned char casts stop bytes above 0x7F from
// sign-extending.
uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Writes the low byte first, matching the ZIP field layout that Get32 reads.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Calls fn(header offset, name offset, is_central) for every header naming name.
template <class Fn>
int ForEachHeader(std::string& zip, std::string_view name, Fn fn) {
  // Scans every byte offset for the local signature (name length at +26, name at +30) and the
  // central signature (name length at +28, name at +46) instead of following offsets, so it still
  // finds headers after earlier edits have made sizes and offsets disagree.
  int n = 0;
  // The loop stops 46 bytes before the end, the size of a central header's fixed part, so no
  // header that starts in the last 45 bytes is examined.
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && at + 30 <= zip.size()) {
      const size_t len = Get16(zip, at + 26);
      if (at + 30 + len <= zip.size() && zip.compare(at + 30, len, name) == 0 && len == name.size()) {
        // The callback gets the header's start, the name's start, and false for a local header.
        fn(at, at + 30, false);
        ++n;
      }
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0) {
      const size_t len = Get16(zip, at + 28);
      if (at + 46 + len <= zip.size() && zip.compare(at + 46, len, name) == 0 && len == name.size()) {
        fn(at, at + 46, true);
        ++n;
      }
    }
  }
  // A well-formed entry is counted twice, once for each header; duplicate names count more.
  return n;
}

uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// The end record of an archive without a comment or ZIP64 records.
size_t EndRecord(const std::string& zip) {
  // Only an end record in the last 22 bytes is accepted, which holds only with an empty archive
  // comment. Anything else throws instead of searching backwards.
  if (zip.size() < 22 || zip.compare(zip.size() - 22, 4, "PK\x05\x06") != 0) {
    throw std::runtime_error("archive end record not where expected");
  }
  return zip.size() - 22;
}

// The central record of the entry named name.
size_t CentralRecord(const std::string& zip, std::string_view name) {
  const size_t end = EndRecord(zip);
  // Starts at the directory offset stored at end+16. Each step skips the 46 fixed bytes plus the
  // name, extra and comment lengths stored at +28, +30 and +32.
  for (size_t at = Get32(zip, end + 16); at + 46 <= end;) {
    const size_t n = Get16(zip, at + 28), e = Get16(zip, at + 30), c = Get16(zip, at + 32);
    // The first record whose name matches exactly is returned.
    if (zip.compare(at + 46, n, name) == 0 && n == name.size()) return at;
    at += 46 + n + e + c;
  }
  throw std::runtime_error("no such entry");
}

}  // namespace

std::string ShareEntryData(const std::string& zip, std::string_view shared,
                           const std::vector<std::string>& names) {
  const size_t end = EndRecord(zip);
  const size_t rec = CentralRecord(zip, shared);
  std::string out = zip.substr(0, end);
  for (const std::string& name : names) {
    // Only the fixed 46 bytes are copied. The copy keeps the shared entry's CRC, sizes and local
    // header offset (+42), and drops its extra field and comment.
    std::string copy = zip.substr(rec, 46);
    Put16(copy, 28, static_cast<uint16_t>(name.size()));
    // The extra and comment lengths must be zero to match the copy, which carries neither.
    Put16(copy, 30, 0);
    Put16(copy, 32, 0);
    out += copy + name;
  }
  std::string eocd = zip.substr(end);
  // The old total (+10) plus the added names is written to both the this-disk (+8) and total (+10)
  // counts. For example, 3 entries plus 2 names gives 5; the uint16 cast wraps past 65535.
  const auto count = static_cast<uint16_t>(Get16(eocd, 10) + names.size());
  Put16(eocd, 8, count);
  Put16(eocd, 10, count);
  // The directory still starts at the offset stored at +16, so its new size is everything after
  // that in out. A directory at 1000 with out at 1200 bytes gives 200.
  Put32(eocd, 12, static_cast<uint32_t>(out.size() - Get32(eocd, 16)));
  return out + eocd;
}

void WriteSparseArchive(const std::string& path, std::string zip, std::string_view last,
                        uint64_t grow) {
  const size_t end = EndRecord(zip);
  const size_t rec = CentralRecord(zip, last);
  // Reads the local header offset (+42) and the compressed size (+20) from the central record, and
  // the directory offset from the end record.
  const size_t local = Get32(zip, rec + 42);
  const uint32_t stored = Get32(zip, rec + 20);
  const size_t dir = Get32(zip, end + 16);
  // The entry's data must end exactly where the directory starts (30 header bytes plus name and
  // extra lengths plus data), so it is the last entry. Compressed and uncompressed sizes must be
  // equal, as for a stored entry. The grown size must stay at or below 0xFFFFFFFE, since
  // 0xFFFFFFFF in a 32-bit size field signals ZIP64.
  if (local + 30 + Get16(zip, local + 26) + Get16(zip, local + 28) + stored != dir ||
      stored != Get32(zip, rec + 24) || stored + grow > 0xFFFFFFFEull) {
    throw std::runtime_error("the entry must be stored, last, and stay below 4 GiB");
  }
  const auto grown = static_cast<uint32_t>(stored + grow);
  // Both sizes are patched in the central record (+20, +24) and in the local header (+18, +22).
  // The CRC is untouched.
  Put32(zip, rec + 20, grown), Put32(zip, rec + 24, grown);
  Put32(zip, local + 18, grown), Put32(zip, local + 22, grown);
  // The directory moves back by grow bytes: a directory at 500 with grow 1000 is now at 1500.
  Put32(zip, end + 16, static_cast<uint32_t>(dir + grow));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  // The bytes before the directory go at offset 0, and the directory and end record go at
  // dir+grow. The gap between is never written, so it is a hole that reads as zeros.
  const bool ok = ::pwrite(fd, zip.data(), dir, 0) == static_cast<ssize_t>(dir) &&
                  ::pwrite(fd, zip.data() + dir, zip.size() - dir, static_cast<off_t>(dir + grow)) ==
                      static_cast<ssize_t>(zip.size() - dir);
  ::close(fd);
  // The descriptor is already closed when this throws.
  if (!ok) throw std::runtime_error("write " + path);
}

int SetDeclaredSize(std::string& zip, std::string_view name, uint32_t size) {
  // Only the uncompressed size changes: +22 in a local header, +24 in a central one. The
  // compressed size and CRC stay as they were.
  return ForEachHeader(zip, name, [&](size_t at, size_t, bool central) {
    Put32(zip, at + (central ? 24 : 22), size);
  });
}

int RenameEntry(std::string& zip, std::string_view from, std::string_view to) {
  // Names are overwritten in place, so a different length would shift every offset that follows.
  if (from.size() != to.size()) throw std::runtime_error("rename needs equal lengths");
  return ForEachHeader(zip, from, [&](size_t, size_t name_at, bool) {
    std::memcpy(zip.data() + name_at, to.data(), to.size());
  });
}

}  // namespace dovrel::testing
