// Reading a ZIP archive held in memory or read from its file as needed. Every read is capped,
// so a hostile archive (a zip bomb, a lying size field, a flood of entries, entries that share
// their data) fails that one archive with a clear error instead of exhausting memory or time.
// Errors carry the cause only; callers put their own sentence in front with Wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct zip zip_t;

namespace dovrel::zip {

class Archive {
 public:
  // Reads n bytes at offset of the archive's own bytes; false when they are not all there.
  using RangeReader = std::function<bool(uint64_t offset, size_t n, char* out)>;

  // Opens the bytes as an archive; the bytes must outlive the archive. More than max_entries
  // entries fails with kind TooLarge. An archive whose entries overlap (two names reading
  // the same stored bytes, which only a crafted file does) is refused: one small file could
  // otherwise make every one of thousands of parts unpack the same huge blob.
  static Result<std::unique_ptr<Archive>> Open(std::string_view bytes, size_t max_entries);
  // The same for the archive file at path, read from disk as needed and never held whole.
  static Result<std::unique_ptr<Archive>> OpenFile(const std::string& path, size_t max_entries);
  // The same for the regular file open as fd, which stays the caller's: only its central
  // directory and the entries asked for are read.
  static Result<std::unique_ptr<Archive>> OpenFd(int fd, size_t max_entries);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  size_t size() const { return count_; }
  // The entry's name as stored in the archive (raw bytes, no re-encoding).
  std::string Name(size_t index) const;

  // What the central directory says about an entry: the uncompressed size it declares (which
  // may lie) and, for an archive made on a Unix-like system, its st_mode (type and permission
  // bits); unixMode is false otherwise.
  struct EntryInfo {
    uint64_t declaredSize = 0;
    bool unixMode = false;
    uint32_t mode = 0;
  };
  Result<EntryInfo> Info(size_t index) const;

  // Reads the whole entry. A declared or actual size past max_bytes fails with kind TooLarge
  // before the content is held.
  Result<std::string> ReadAll(size_t index, uint64_t max_bytes,
                              bool* open_failed = nullptr) const;

  // Feeds the entry's content to sink in pieces, so a large entry is never held whole. The
  // sink may end the read early by returning false. Size cap as in ReadAll. open_failed, when
  // given, tells whether the failure came before any content was read (the entry could not be
  // opened, or its declared size is past the cap).
  Status Stream(size_t index, uint64_t max_bytes,
                const std::function<bool(std::string_view)>& sink,
                bool* open_failed = nullptr) const;

 private:
  explicit Archive(zip_t* z, size_t count) : zip_(z), count_(count) {}
  // Takes over an opened archive, refusing one with more than max_entries entries or with
  // overlapping entries (read through `read` from the size bytes of the archive).
  static Result<std::unique_ptr<Archive>> Adopt(zip_t* z, size_t max_entries,
                                                const RangeReader& read, uint64_t size);
  zip_t* zip_;
  size_t count_;
};

// The texts of the cap errors, shared so every caller says the same thing.
std::string TooManyEntriesText(uint64_t count, uint64_t cap);
std::string EntryTooLargeText(uint64_t cap);
inline constexpr std::string_view kOverlapText = "壓縮檔的項目互相重疊（不是正常的檔案）";

}  // namespace dovrel::zip
