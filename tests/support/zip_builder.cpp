#include "zip_builder.h"

#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace dovrel::testing {

ZipBuilder& ZipBuilder::Add(std::string name, std::string data, Method method) {
  entries_.push_back({std::move(name), std::move(data), method});
  return *this;
}

ZipBuilder& ZipBuilder::AddUnix(std::string name, std::string data, uint32_t mode, Method method) {
  entries_.push_back({std::move(name), std::move(data), method, true, mode});
  return *this;
}

std::string ZipBuilder::Build() const {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip open");
  for (const Entry& e : entries_) {
    zip_int64_t idx = -1;
    if (e.unix && !e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                             e.method == Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (e.unix && zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0,
                                                   ZIP_OPSYS_UNIX, e.mode << 16) != 0) {
      throw std::runtime_error(std::string("zip attributes: ") + zip_strerror(z));
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(z));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
    throw std::runtime_error("zip read back");
  }
  std::string bytes(st.size, '\0');
  if (zip_source_read(out, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
    throw std::runtime_error("zip read back");
  }
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

namespace {

uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Calls fn(header offset, name offset, is_central) for every header naming name.
template <class Fn>
int ForEachHeader(std::string& zip, std::string_view name, Fn fn) {
  int n = 0;
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && at + 30 <= zip.size()) {
      const size_t len = Get16(zip, at + 26);
      if (at + 30 + len <= zip.size() && zip.compare(at + 30, len, name) == 0 && len == name.size()) {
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
  return n;
}

}  // namespace

int SetDeclaredSize(std::string& zip, std::string_view name, uint32_t size) {
  return ForEachHeader(zip, name, [&](size_t at, size_t, bool central) {
    Put32(zip, at + (central ? 24 : 22), size);
  });
}

int RenameEntry(std::string& zip, std::string_view from, std::string_view to) {
  if (from.size() != to.size()) throw std::runtime_error("rename needs equal lengths");
  return ForEachHeader(zip, from, [&](size_t, size_t name_at, bool) {
    std::memcpy(zip.data() + name_at, to.data(), to.size());
  });
}

}  // namespace dovrel::testing
