// Builds ZIP archives in memory for tests (Word, PowerPoint and spreadsheet fixtures, hostile
// archives).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::testing {

class ZipBuilder {
 public:
  enum class Method { Deflate, Store };
  // Adds an entry; entries keep the order they were added in.
  ZipBuilder& Add(std::string name, std::string data, Method method = Method::Deflate);
  // Adds an entry made on a Unix-like system with that st_mode (type and permission bits,
  // e.g. S_IFREG | 0755, or S_IFLNK | 0777 with the link's target as data). A name ending in
  // "/" is a folder entry.
  ZipBuilder& AddUnix(std::string name, std::string data, uint32_t mode,
                      Method method = Method::Deflate);
  // The archive's bytes; aborts the test binary when libzip fails.
  std::string Build() const;

 private:
  struct Entry {
    std::string name, data;
    Method method;
    bool unix = false;
    uint32_t mode = 0;
  };
  std::vector<Entry> entries_;
};

// Rewrites the uncompressed size that the archive declares for every entry named name (local
// header and central directory), as a hostile archive would. Returns the number of headers
// changed.
int SetDeclaredSize(std::string& zip, std::string_view name, uint32_t size);

// Renames every entry named from to to (same length), in both headers; lets a test make an
// archive with two entries of one name, which the writer refuses to produce.
int RenameEntry(std::string& zip, std::string_view from, std::string_view to);

// The archive with one more central-directory record for each of names, every one pointing at
// the local header and data of the entry named shared: a crafted archive in which many parts
// unpack the same stored blob.
std::string ShareEntryData(const std::string& zip, std::string_view shared,
                           const std::vector<std::string>& names);

// Writes zip to path with the stored entry named last (the one just before the central
// directory) grown by grow bytes that are never written: a hole of a sparse file, so a test
// makes an archive of gigabytes that costs no disk and no time. The entry's checksum is left
// as it was (only reading that entry would notice).
void WriteSparseArchive(const std::string& path, std::string zip, std::string_view last,
                        uint64_t grow);

}  // namespace dovrel::testing
