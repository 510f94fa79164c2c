// Document export: PDF through the imaging module's builder, ZIP through a
// streaming writer, both from the edited page images in document order.

#include "storage/export.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "storage/files.h"
#include "storage/store.h"

namespace tolvane::storage {

namespace {

constexpr size_t kBlock = 4096;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// 1 GiB, the largest page file either export will read.
constexpr uint64_t kMaxPageBytes = 1u << 30;
// Bit 3: sizes and CRC follow the data (the entry is streamed); bit 11: the
// name is UTF-8.
constexpr uint16_t kFlags = 0x0808;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kDeflate = 8;

// ZIP stores numbers low byte first whatever the host's byte order. With le32 the value 0x04034b50
// comes out as 50 4b 03 04, the "PK" mark of a local header.
void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

Error tooLarge() { return Error("архив слишком велик"); }

}  // namespace

ZipWriter::ZipWriter(OutputSink out) : out_(std::move(out)) { buf_.reserve(kBlock); }

ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::put(std::string_view bytes) {
  // Counts bytes as they are accepted, including those still in buf_, so written_ is the archive
  // position that entry offsets rely on. Given 5000 bytes and an empty buffer, 4096 go to the sink
  // and 904 wait.
  written_ += bytes.size();
  while (!bytes.empty()) {
    size_t n = std::min(kBlock - buf_.size(), bytes.size());
    buf_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buf_.size() == kBlock) {
      if (auto r = flush(); !r) return r;
    }
  }
  return Ok();
}

Result<void> ZipWriter::flush() {
  if (buf_.empty()) return Ok();
  auto r = out_ ? out_(buf_) : Result<void>(Fail("нет приёмника данных"));
  // The block is dropped even when the sink refuses it. The archive then has a gap, which is why
  // failed_ stays set and later entries are refused.
  buf_.clear();
  if (!r) {
    failed_ = true;
    return r;
  }
  return Ok();
}

Result<void> ZipWriter::AddEntry(std::string_view name, std::string_view data) {
  if (closed_ || failed_) return Fail("архив уже закрыт");
  // These are the limits of the ZIP fields used here: 16 bits for the name length and entry count,
  // 32 bits for the offset. The 65536th entry is refused.
  if (name.size() > 0xFFFF || entries_.size() >= 0xFFFF || written_ > kMax32) return Fail(tooLarge());

  CentralEntry ce;
  ce.name = std::string(name);
  ce.offset = written_;
  ce.uncompressed = data.size();
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view rest = data; !rest.empty();) {
    // zlib takes lengths as uInt, so the data is fed in pieces of at most 1 GiB. The checksum
    // covers the uncompressed bytes.
    size_t n = std::min<size_t>(rest.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n));
    rest.remove_prefix(n);
  }
  ce.crc = static_cast<uint32_t>(crc);

  std::string h;
  le32(h, 0x04034b50);
  le16(h, kVersion);
  le16(h, kFlags);
  le16(h, kDeflate);
  le16(h, 0);  // DOS time: entries carry no modification time
  le16(h, 0);  // DOS date
  le32(h, 0);  // CRC and sizes follow in the data descriptor
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, 0);
  h.append(name);
  if (auto r = put(h); !r) return r;

  z_stream zs{};
  // Negative window bits select raw Deflate. ZIP entries carry no zlib header or trailer, and
  // readers would reject them.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    failed_ = true;
    return Fail("не удалось сжать страницу");
  }
  char outBuf[16384];
  std::string_view rest = data;
  Result<void> res = Ok();
  // New input is handed over only once zlib has used up the last piece. Z_FINISH applies as soon
  // as nothing is left beyond that piece, which for empty data is the first call; the entry then
  // still gets a valid end of stream. The loop leaves through break so that deflateEnd() runs on
  // each path.
  for (;;) {
    if (zs.avail_in == 0 && !rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      zs.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    zs.next_out = reinterpret_cast<Bytef*>(outBuf);
    zs.avail_out = sizeof outBuf;
    int rc = deflate(&zs, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      res = Fail("не удалось сжать страницу");
      break;
    }
    size_t have = sizeof outBuf - zs.avail_out;
    ce.compressed += have;
    if (have > 0) {
      if (auto r = put(std::string_view(outBuf, have)); !r) {
        res = r;
        break;
      }
    }
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  if (!res) {
    failed_ = true;
    return res;
  }
  // The compressed size is known only now, when some bytes may already have reached the sink. The
  // entry cannot be taken back, so the whole archive is marked failed.
  if (ce.compressed > kMax32 || ce.uncompressed > kMax32) {
    failed_ = true;
    return Fail(tooLarge());
  }

  std::string dd;
  // The data descriptor supplies the checksum and sizes that the local header left at zero.
  le32(dd, 0x08074b50);
  le32(dd, ce.crc);
  le32(dd, static_cast<uint32_t>(ce.compressed));
  le32(dd, static_cast<uint32_t>(ce.uncompressed));
  if (auto r = put(dd); !r) return r;
  // Recorded last, so the central directory lists only entries that were written in full.
  entries_.push_back(std::move(ce));
  return Ok();
}

Result<void> ZipWriter::Close() {
  if (closed_) return Fail("архив уже закрыт");
  // Set before the checks, so even a failed Close() ends the writer and a second call is refused.
  closed_ = true;
  if (failed_) return Fail("архив не дописан");
  // Taken before the first record is written; the end record needs both this position and the
  // directory's length.
  uint64_t cdStart = written_;
  if (cdStart > kMax32) return Fail(tooLarge());
  for (const auto& e : entries_) {
    std::string c;
    le32(c, 0x02014b50);
    le16(c, kVersion);  // made by: MS-DOS attributes (none), format 2.0
    le16(c, kVersion);
    le16(c, kFlags);
    le16(c, kDeflate);
    le16(c, 0);
    le16(c, 0);
    le32(c, e.crc);
    le32(c, static_cast<uint32_t>(e.compressed));
    le32(c, static_cast<uint32_t>(e.uncompressed));
    le16(c, static_cast<uint16_t>(e.name.size()));
    le16(c, 0);  // extra
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    le32(c, 0);  // external attributes
    // Points back to the entry's local header, which is how readers find it from the directory.
    le32(c, static_cast<uint32_t>(e.offset));
    c.append(e.name);
    if (auto r = put(c); !r) return r;
  }
  uint64_t cdSize = written_ - cdStart;
  if (cdSize > kMax32) return Fail(tooLarge());
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  // The count appears twice, for this disk and for the whole archive; they are equal because there
  // is just one disk.
  le16(end, static_cast<uint16_t>(entries_.size()));
  le16(end, static_cast<uint16_t>(entries_.size()));
  le32(end, static_cast<uint32_t>(cdSize));
  le32(end, static_cast<uint32_t>(cdStart));
  le16(end, 0);
  if (auto r = put(end); !r) return r;
  // Sends the last partial block, which put() keeps back until it is full.
  return flush();
}

// ---------------------------------------------------------------- exports

Result<std::string> Store::WriteDocumentPDF(std::string_view docID, std::string_view layout,
                                            const OutputSink& out) const {
  Document doc;
  std::string dir;
  {
    std::shared_lock lk(mu_);
    const DocEntry* e = findLocked(docID);
    if (!e) return Fail(Error("документ не найден", ErrorKind::NotFound));
    // Copied so that the lock can be released before the slow file reads and the build, which
    // would otherwise hold up writers.
    doc = e->doc;
    dir = e->dir;
  }
  if (doc.Pages.empty()) return Fail("в документе нет страниц");
  // Unlike the ZIP export, all page images are in memory together, because the builder takes them
  // as one list.
  std::vector<std::string> pages;
  pages.reserve(doc.Pages.size());
  for (const auto& p : doc.Pages) {
    // A page deleted meanwhile is left out.
    if (auto data = files::ReadFile(files::Join(dir, p.EditFile), kMaxPageBytes)) pages.push_back(std::move(*data));
  }
  if (!ops_.BuildPDF) return Fail("обработка изображений недоступна");
  if (auto r = ops_.BuildPDF(pages, layout, out); !r) return Fail(r.error());
  return SafeFileName(doc.Title) + ".pdf";
}

Result<std::string> Store::WriteDocumentZIP(std::string_view docID, const OutputSink& out) const {
  Document doc;
  std::string dir;
  {
    std::shared_lock lk(mu_);
    const DocEntry* e = findLocked(docID);
    if (!e) return Fail(Error("документ не найден", ErrorKind::NotFound));
    doc = e->doc;
    dir = e->dir;
  }
  std::string base = SafeFileName(doc.Title);
  ZipWriter zw(out);
  for (size_t i = 0; i < doc.Pages.size(); ++i) {
    // One page in memory at a time; a page whose file is gone keeps its
    // number unused.
    auto data = files::ReadFile(files::Join(dir, doc.Pages[i].EditFile), kMaxPageBytes);
    if (!data) continue;
    // Numbers start at 1 and are padded to two digits: index 0 gives _page_01.jpg and index 99
    // gives _page_100.jpg.
    if (auto r = zw.AddEntry(fmt::format("{}_page_{:02}.jpg", base, i + 1), *data); !r) {
      (void)zw.Close();
      return Fail(r.error());
    }
  }
  // Small archives reach the output only here, so a failed final write is
  // reported like any other: the download did not happen.
  if (auto r = zw.Close(); !r) return Fail(r.error());
  // The bytes have gone to out; the return value is only the file name.
  return base + ".zip";
}

}  // namespace tolvane::storage
