#pragma once
// Export support: the streaming ZIP writer behind Store::WriteDocumentZIP
// (the export operations themselves are members of Store, see store.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sink.h"

namespace tolvane::storage {

// Writes a ZIP archive entry by entry into a sink, buffered in blocks of
// 4096 bytes. Entries are Deflate-compressed, their names flagged as UTF-8,
// their DOS date and time zero. Memory holds one entry at a time plus the
// central directory.
class ZipWriter {
 public:
  explicit ZipWriter(OutputSink out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<void> AddEntry(std::string_view name, std::string_view data);
  // Writes the central directory and flushes; further calls fail.
  Result<void> Close();

 private:
  struct CentralEntry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
  };
  Result<void> put(std::string_view bytes);
  Result<void> flush();

  OutputSink out_;
  std::string buf_;
  uint64_t written_ = 0;
  std::vector<CentralEntry> entries_;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace tolvane::storage
