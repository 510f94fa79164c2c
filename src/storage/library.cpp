// The document library: meta.json records, page files and every document
// operation of the store.
//
// Paths are built only from the folder a document was loaded from (or
// created as) and from file names in the safe form, never from an id a
// client sends or a hand-edited meta.json carries.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "model/ids.h"
#include "storage/files.h"
#include "storage/store.h"

#include "imaging/edit.h"
#include "imaging/jpeg.h"
#include "imaging/pdf.h"

namespace tolvane::storage {
namespace fs = std::filesystem;

namespace {

// Passed to both Normalize and Render, so the thumbnail of a fresh page and that of an edited one
// get the same bound.
constexpr int kThumbBound = 420;
// 64 MiB. loadDocs skips a document whose meta.json is larger, and leaves its folder as it is.
constexpr uint64_t kMaxMetaBytes = 64u << 20;
// A stored original is at most one decoded page worth of JPEG.
constexpr uint64_t kMaxPageBytes = 1u << 30;

// The NotFound kind lets a caller tell a missing document from other failures without reading the
// text.
Error docNotFound() { return Error("документ не найден", ErrorKind::NotFound); }
Error pageNotFound() { return Error("страница не найдена", ErrorKind::NotFound); }

// Joins the prefix, the current time in milliseconds and the first hexDigits characters of a new
// UUID. The random tail keeps ids apart when two are made in the same millisecond.
std::string newID(std::string_view prefix, size_t hexDigits) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}{}_{}", prefix, ms, model::NewUUID().substr(0, hexDigits));
}

// Brings the angle into 0 to 359. In C++ the remainder takes the sign of the dividend, so -90 %
// 360 is -90 and needs the added 360 to become 270; 450 gives 90 directly.
int64_t normalizeRotation(int64_t deg) {
  int64_t r = deg % 360;
  return r < 0 ? r + 360 : r;
}

// Local time as YYYYMMDD_HHMMSS. tm counts years from 1900 and months from 0, so tm_year 124,
// tm_mon 2 and tm_mday 5 at 14:07:09 give "20240305_140709".
std::string localStamp(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Throws JSONTypeError when the element is not an object; DecodeDocument catches it and turns it
// into an error result. The keys must stay the same as those ToJSON writes, or saved pages lose
// fields on the next start.
void readPage(const json& j, PageMeta& p) {
  if (!j.is_object()) throw JSONTypeError{"pages"};
  ReadMember(j, "id", p.ID);
  ReadMember(j, "origFile", p.OrigFile);
  ReadMember(j, "editFile", p.EditFile);
  ReadMember(j, "thumbFile", p.ThumbFile);
  ReadMember(j, "width", p.Width);
  ReadMember(j, "height", p.Height);
  ReadMember(j, "dpi", p.DPI);
  ReadMember(j, "protocol", p.Protocol);
  ReadMember(j, "rotationDeg", p.RotationDeg);
  ReadMember(j, "filter", p.Filter);
  ReadMember(j, "version", p.Version);
  ReadMember(j, "createdAt", p.CreatedAt);
}

// Files written but not yet moved into place; removed on every path that
// does not commit them.
struct TempFiles {
  // Destruction removes what is still listed here, so a path must leave the list once its file has
  // been committed.
  std::vector<std::string> paths;
  ~TempFiles() { Discard(); }
  void Discard() {
    for (const auto& p : paths) files::RemoveFile(p);
    paths.clear();
  }
  // Drops the paths without touching the files; for use after the commits.
  void Forget() { paths.clear(); }
};

}  // namespace

// Adapts the imaging functions to the Page type of the store. The operations are replaceable
// function objects, which is why AddPage and EditPage check for an empty one before calling it.
PageImageOps PageImageOps::Default() {
  PageImageOps ops;
  ops.Normalize = [](std::string_view data, int bound) -> Result<Page> {
    auto r = imaging::NormalizeToJPEG(data, bound);
    if (!r) return Fail(r.error());
    return Page{std::move(r->JPEG), std::move(r->Thumbnail), r->Width, r->Height};
  };
  ops.Render = [](std::string_view orig, int rot, std::string_view filter, int bound) -> Result<Page> {
    auto r = imaging::RenderEdit(orig, rot, filter, bound);
    if (!r) return Fail(r.error());
    return Page{std::move(r->JPEG), std::move(r->Thumbnail), r->Width, r->Height};
  };
  ops.BuildPDF = [](std::span<const std::string> pages, std::string_view layout, const OutputSink& out) {
    return imaging::BuildFromJPEGs(pages, layout, out);
  };
  return ops;
}

// The counterpart of readPage: a field added here must be read there too.
ojson ToJSON(const PageMeta& p) {
  ojson j = ojson::object();
  j["id"] = p.ID;
  j["origFile"] = p.OrigFile;
  j["editFile"] = p.EditFile;
  j["thumbFile"] = p.ThumbFile;
  j["width"] = p.Width;
  j["height"] = p.Height;
  j["dpi"] = p.DPI;
  j["protocol"] = p.Protocol;
  j["rotationDeg"] = p.RotationDeg;
  j["filter"] = p.Filter;
  j["version"] = p.Version;
  j["createdAt"] = p.CreatedAt;
  return j;
}

ojson ToJSON(const Document& d) {
  ojson j = ojson::object();
  j["id"] = d.ID;
  j["title"] = d.Title;
  j["author"] = d.Author;
  j["scannerId"] = d.ScannerID;
  j["scannerName"] = d.ScannerName;
  j["createdAt"] = d.CreatedAt;
  j["updatedAt"] = d.UpdatedAt;
  ojson pages = ojson::array();
  for (const auto& p : d.Pages) pages.push_back(ToJSON(p));
  j["pages"] = std::move(pages);
  return j;
}

// Checks only the JSON and the types of the fields. Whether the id is present and the names are
// fit for paths is left to loadDocs, so a caller must not build paths from the result before such
// a check.
Result<Document> DecodeDocument(std::string_view text) {
  json j;
  if (!ParseJSON(text, j)) return Fail("meta.json: неверный JSON");
  if (!j.is_object()) return Fail("meta.json: ожидался объект");
  Document d;
  try {
    ReadMember(j, "id", d.ID);
    ReadMember(j, "title", d.Title);
    ReadMember(j, "author", d.Author);
    ReadMember(j, "scannerId", d.ScannerID);
    ReadMember(j, "scannerName", d.ScannerName);
    ReadMember(j, "createdAt", d.CreatedAt);
    ReadMember(j, "updatedAt", d.UpdatedAt);
    // A missing or null "pages" gives a document without pages; another type that is not an array
    // is an error.
    if (auto it = j.find("pages"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw JSONTypeError{"pages"};
      for (const auto& e : *it) {
        PageMeta p;
        readPage(e, p);
        d.Pages.push_back(std::move(p));
      }
    }
  } catch (const JSONTypeError& e) {
    // One field of a wrong type refuses the whole document, so a half-read record is never
    // returned.
    return Failf("meta.json: неверный тип поля {}", e.key);
  }
  return d;
}

// ---------------------------------------------------------------- loading

void Store::loadDocs() {
  // Folders that cannot be listed or read are skipped without an error, so one damaged document
  // does not keep the others from loading.
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(PathFromUTF8(docsDir_), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // A link could point anywhere; the library only lives in real folders.
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    dirs.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the outcome repeatable when two folders carry
  // the same id: the later path replaces the earlier one in docs_.
  std::sort(dirs.begin(), dirs.end());

  std::unique_lock lk(mu_);
  for (const auto& dir : dirs) {
    auto text = files::ReadFile(UTF8FromPath(dir / "meta.json"), kMaxMetaBytes);
    if (!text) continue;
    auto d = DecodeDocument(*text);
    if (!d || d->ID.empty()) continue;
    // A hand-edited record must not steer a delete or a write elsewhere.
    if (!files::IsSafeName(d->ID)) continue;
    bool safe = std::all_of(d->Pages.begin(), d->Pages.end(), [](const PageMeta& p) {
      return files::IsSafeName(p.OrigFile) && files::IsSafeName(p.EditFile) && files::IsSafeName(p.ThumbFile);
    });
    if (!safe) continue;
    // Leftovers of writes interrupted by a crash.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (files::IsTempName(UTF8FromPath(it->path().filename()))) files::RemoveFile(UTF8FromPath(it->path()));
    ec.clear();
    // Copied first because the next line moves the document, and its ID with it, into the entry.
    // The entry keeps the real folder, whose name may differ from the id.
    std::string id = d->ID;
    docs_[id] = DocEntry{std::move(*d), UTF8FromPath(dir)};
  }
}

// The caller holds mu_ exclusively, which also keeps two saves of one record from overlapping. A
// failed write is not reported; the record in memory stays in use and the next save writes it
// whole again.
void Store::saveMetaLocked(const DocEntry& e) {
  (void)files::WriteFileAtomic(files::Join(e.dir, "meta.json"), DumpIndented(ToJSON(e.doc)));
}

// A write that failed because the document was deleted meanwhile may have
// recreated or kept its folder; an empty folder of a gone document goes.
// Returns true when the document is gone.
bool Store::dropFolderIfGone(std::string_view docID, const std::string& dir) {
  // Takes mu_ itself, so it must be called without the lock. The lock also keeps a document from
  // being created while the folder is checked and removed.
  std::unique_lock lk(mu_);
  const DocEntry* e = findLocked(docID);
  if (e && e->dir == dir) return false;
  files::RemoveDirIfEmpty(dir);
  return true;
}

// The caller holds mu_, and the pointer may be used only while that lock is held: a delete in
// another thread destroys the entry. Returns nullptr for an unknown id.
Store::DocEntry* Store::findLocked(std::string_view id) {
  auto it = docs_.find(id);
  return it == docs_.end() ? nullptr : &it->second;
}

const Store::DocEntry* Store::findLocked(std::string_view id) const {
  auto it = docs_.find(id);
  return it == docs_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- documents

Document Store::CreateDocument(std::string_view title, std::string_view author, std::string_view scannerID,
                               std::string_view scannerName) {
  Document d;
  d.ID = newID("doc_", 6);
  d.Author = TrimSpace(author);
  if (d.Author.empty()) d.Author = "Гость";
  d.ScannerID = std::string(scannerID);
  d.ScannerName = std::string(scannerName);

  // Taken before now(), which reads the replaceable clock, and held until the entry is in docs_.
  std::unique_lock lk(mu_);
  int64_t t = now();
  d.Title = TrimSpace(title);
  if (d.Title.empty()) d.Title = "Скан_" + localStamp(t);
  d.CreatedAt = d.UpdatedAt = t;
  DocEntry e{d, files::Join(docsDir_, d.ID)};
  (void)files::EnsureDir(e.dir);
  // Written even without pages, since loadDocs recognises a document by its meta.json.
  saveMetaLocked(e);
  docs_[d.ID] = std::move(e);  // e holds its own copy of d
  return d;
}

// Works in three stages: the image is normalized without a lock, the folder is looked up under a
// shared lock and the temporary files are written, then the document is looked up again under the
// exclusive lock before anything is committed.
Result<PageMeta> Store::AddPage(std::string_view docID, const model::ScannedPage& page) {
  if (!ops_.Normalize) return Fail("обработка изображений недоступна");
  auto img = ops_.Normalize(page.Data, kThumbBound);
  if (!img) return Fail(img.error());

  std::string dir;
  {
    std::shared_lock lk(mu_);
    const DocEntry* e = findLocked(docID);
    if (!e) return Failf("документ {} не найден", docID);
    // Copied, because the entry may be gone once the shared lock is released.
    dir = e->dir;
  }

  // The page files are written (and flushed) before the lock is taken and
  // only moved into place under it, so slow disks do not stall readers.
  PageMeta p;
  p.ID = newID("pg_", 5);
  p.OrigFile = p.ID + "_orig.jpg";
  p.EditFile = p.ID + "_edit.jpg";
  p.ThumbFile = p.ID + "_thumb.jpg";
  // CreateDocument ignores a failed folder creation, so the folder may still be missing. If the
  // document was deleted after the lookup, this recreates its folder, which the cleanup below then
  // removes.
  if (auto r = files::EnsureDir(dir); !r) return Fail(r.error());
  TempFiles tmp;
  // The same JPEG is stored as original and as edited image. EditPage renders from the original
  // and replaces only the other two files. The order here must match tmp.paths, as the commit loop
  // pairs them by index.
  const std::pair<const std::string*, const std::string*> parts[] = {
      {&p.OrigFile, &img->JPEG}, {&p.EditFile, &img->JPEG}, {&p.ThumbFile, &img->Thumbnail}};
  for (auto [name, data] : parts) {
    auto t = files::WriteTemp(files::Join(dir, *name), *data);
    if (!t) {
      // Must come before dropFolderIfGone, which can remove only an empty folder.
      tmp.Discard();
      if (dropFolderIfGone(docID, dir)) return Failf("документ {} не найден", docID);
      return Fail(t.error());
    }
    tmp.paths.push_back(*t);
  }

  std::unique_lock lk(mu_);
  DocEntry* e = findLocked(docID);
  // The folder is compared as well, so the files are not attached to an entry that has the same id
  // but lives elsewhere.
  if (!e || e->dir != dir) {
    tmp.Discard();
    files::RemoveDirIfEmpty(dir);
    return Failf("документ {} не найден", docID);
  }
  for (size_t i = 0; i < tmp.paths.size(); ++i) {
    if (auto r = files::CommitTemp(tmp.paths[i], files::Join(dir, *parts[i].first)); !r) {
      // Undoes a partial commit. If the third rename fails, files 0 and 1 are already in place and
      // are removed here; CommitTemp removed its own temporary file, and tmp clears the rest on
      // return.
      for (size_t k = 0; k < i; ++k) files::RemoveFile(files::Join(dir, *parts[k].first));
      return Fail(r.error());
    }
  }
  tmp.Forget();
  p.Width = img->Width;
  p.Height = img->Height;
  p.DPI = page.DPI;
  p.Protocol = page.UsedProtocol;
  p.RotationDeg = 0;
  p.Filter = "original";
  p.Version = 1;
  p.CreatedAt = now();
  // The page enters the record only after all its files are in place, so readers never see a page
  // whose files are still being written.
  e->doc.Pages.push_back(p);
  e->doc.UpdatedAt = p.CreatedAt;
  saveMetaLocked(*e);
  return p;
}

std::vector<Document> Store::ListDocuments() const {
  std::vector<Document> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(docs_.size());
    for (const auto& [id, e] : docs_) out.push_back(e.doc);
  }
  // Newest change first, sorted on the copy after the lock is released. Documents changed in the
  // same second come in no fixed order.
  std::sort(out.begin(), out.end(), [](const Document& a, const Document& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::optional<Document> Store::GetDocument(std::string_view id) const {
  std::shared_lock lk(mu_);
  const DocEntry* e = findLocked(id);
  if (!e) return std::nullopt;
  return e->doc;
}

Result<void> Store::RenameDocument(std::string_view id, std::string_view title) {
  std::string t = TrimSpace(title);
  std::unique_lock lk(mu_);
  DocEntry* e = findLocked(id);
  if (!e) return Fail(docNotFound());
  // Checked after the lookup, so an unknown id is reported even with a blank title. A blank title
  // changes neither the document nor its UpdatedAt.
  if (t.empty()) return Ok();
  e->doc.Title = std::move(t);
  e->doc.UpdatedAt = now();
  saveMetaLocked(*e);
  return Ok();
}

Result<void> Store::DeleteDocument(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = docs_.find(id);
  if (it == docs_.end()) return Fail(docNotFound());
  // Before the erase, which destroys the entry that holds the path.
  files::RemoveAll(it->second.dir);
  docs_.erase(it);
  return Ok();
}

// The page id is only compared, never made part of the path. The lock ends on return, so the file
// may be replaced or deleted before the caller opens it.
Result<std::string> Store::GetPageFilePath(std::string_view docID, std::string_view pageID, bool thumbnail) const {
  std::shared_lock lk(mu_);
  const DocEntry* e = findLocked(docID);
  if (!e) return Fail(docNotFound());
  for (const auto& p : e->doc.Pages)
    if (p.ID == pageID) return files::Join(e->dir, thumbnail ? p.ThumbFile : p.EditFile);
  return Fail(pageNotFound());
}

// Renders from the stored original each time, so the rotation is absolute: 90 and then 180 gives
// 180, not 270, and repeated edits do not add up JPEG losses.
Result<PageMeta> Store::EditPage(std::string_view docID, std::string_view pageID, int64_t rotationDeg,
                                 std::string_view filter) {
  std::string dir, origFile, editFile, thumbFile;
  {
    std::shared_lock lk(mu_);
    const DocEntry* e = findLocked(docID);
    if (!e) return Fail(docNotFound());
    auto it = std::find_if(e->doc.Pages.begin(), e->doc.Pages.end(), [&](const PageMeta& p) { return p.ID == pageID; });
    if (it == e->doc.Pages.end()) return Fail(pageNotFound());
    dir = e->dir;
    origFile = it->OrigFile;
    editFile = it->EditFile;
    thumbFile = it->ThumbFile;
  }
  if (!ops_.Render) return Fail("обработка изображений недоступна");

  // A document or page deleted meanwhile is reported as such, not as the
  // file error it causes.
  auto vanished = [&]() -> std::optional<Error> {
    // Takes the lock itself, so it may be called only while this function does not hold mu_.
    std::shared_lock lk(mu_);
    const DocEntry* e = findLocked(docID);
    if (!e || e->dir != dir) return docNotFound();
    for (const auto& p : e->doc.Pages)
      if (p.ID == pageID) return std::nullopt;
    return pageNotFound();
  };
  auto orig = files::ReadFile(files::Join(dir, origFile), kMaxPageBytes);
  if (!orig) {
    if (auto gone = vanished()) return Fail(*gone);
    return Fail(orig.error());
  }
  int64_t rotation = normalizeRotation(rotationDeg);
  // The cast loses nothing, as the normalized angle lies between 0 and 359.
  auto img = ops_.Render(*orig, static_cast<int>(rotation), filter, kThumbBound);
  if (!img) return Fail(img.error());

  // Both images are written beside their targets without the lock and moved
  // into place together with the record update under it: whichever edit
  // commits last owns both the files and the record, and an edit of a page
  // deleted meanwhile leaves nothing behind.
  TempFiles tmp;
  auto editTmp = files::WriteTemp(files::Join(dir, editFile), img->JPEG);
  if (!editTmp) {
    if (dropFolderIfGone(docID, dir)) return Fail(docNotFound());
    if (auto gone = vanished()) return Fail(*gone);
    return Fail(editTmp.error());
  }
  tmp.paths.push_back(*editTmp);
  auto thumbTmp = files::WriteTemp(files::Join(dir, thumbFile), img->Thumbnail);
  if (!thumbTmp) {
    // Deletes the finished edit image first, so that the folder of a deleted document is empty and
    // can go.
    tmp.Discard();
    if (dropFolderIfGone(docID, dir)) return Fail(docNotFound());
    return Fail(thumbTmp.error());
  }
  tmp.paths.push_back(*thumbTmp);

  std::unique_lock lk(mu_);
  DocEntry* e = findLocked(docID);
  if (!e || e->dir != dir) {
    tmp.Discard();
    files::RemoveDirIfEmpty(dir);
    return Fail(docNotFound());
  }
  // Looked up again, since iterators from the first lookup do not outlive its lock and pages may
  // have moved or gone.
  auto it = std::find_if(e->doc.Pages.begin(), e->doc.Pages.end(),
                         [&](const PageMeta& p) { return p.ID == pageID && p.EditFile == editFile; });
  if (it == e->doc.Pages.end()) return Fail(pageNotFound());
  // On failure neither target nor record has changed, and tmp removes the waiting thumbnail.
  if (auto r = files::CommitTemp(*editTmp, files::Join(dir, editFile)); !r) return Fail(r.error());
  // The first path is committed; only the thumbnail is still pending.
  tmp.paths.erase(tmp.paths.begin());
  // From here the edited image is the new one, so the record follows it even
  // if the thumbnail cannot be replaced.
  auto thumbDone = files::CommitTemp(*thumbTmp, files::Join(dir, thumbFile));
  tmp.Forget();
  it->RotationDeg = rotation;
  it->Filter = filter.empty() ? std::string("original") : std::string(filter);
  it->Width = img->Width;
  it->Height = img->Height;
  // An edit keeps the file names, so the version is what marks the content as changed.
  it->Version += 1;
  e->doc.UpdatedAt = now();
  PageMeta out = *it;
  saveMetaLocked(*e);
  // Reported only after the record is saved: the caller gets an error although the edit itself is
  // in effect.
  if (!thumbDone) return Fail(thumbDone.error());
  return out;
}

Result<void> Store::MovePage(std::string_view docID, std::string_view pageID, int64_t delta) {
  std::unique_lock lk(mu_);
  DocEntry* e = findLocked(docID);
  if (!e) return Fail(docNotFound());
  auto& pages = e->doc.Pages;
  auto it = std::find_if(pages.begin(), pages.end(), [&](const PageMeta& p) { return p.ID == pageID; });
  if (it == pages.end()) return Fail(pageNotFound());
  int64_t i = it - pages.begin();
  int64_t n = static_cast<int64_t>(pages.size());
  // Compared without forming i + delta, which may not fit.
  if (delta < -i || delta >= n - i) return Ok();
  // Exchanges two pages rather than shifting those between: moving A by 2 in A, B, C gives C, B,
  // A.
  std::swap(pages[static_cast<size_t>(i)], pages[static_cast<size_t>(i + delta)]);
  e->doc.UpdatedAt = now();
  saveMetaLocked(*e);
  return Ok();
}

Result<void> Store::DeletePage(std::string_view docID, std::string_view pageID) {
  std::unique_lock lk(mu_);
  DocEntry* e = findLocked(docID);
  if (!e) return Fail(docNotFound());
  // The files are removed inside the predicate, while the page's names are still available. An
  // unknown page id is not an error.
  std::erase_if(e->doc.Pages, [&](const PageMeta& p) {
    if (p.ID != pageID) return false;
    files::RemoveFile(files::Join(e->dir, p.OrigFile));
    files::RemoveFile(files::Join(e->dir, p.EditFile));
    files::RemoveFile(files::Join(e->dir, p.ThumbFile));
    return true;
  });
  e->doc.UpdatedAt = now();
  saveMetaLocked(*e);
  return Ok();
}

int Store::PurgeExpiredDocuments() {
  std::unique_lock lk(mu_);
  int64_t hours = cfg_.RetentionHours;
  // Zero or a negative retention means that documents do not expire.
  if (hours < 1) return 0;
  int64_t t = now();
  // A retention longer than the clock can count removes nothing.
  if (hours > std::numeric_limits<int64_t>::max() / 7200) return 0;
  // With 24 hours the cutoff is t - 86400, and a document changed exactly then is kept. The limit
  // above holds hours * 3600 to half the int64_t range, so neither the product nor the subtraction
  // overflows.
  int64_t cutoff = t - hours * 3600;
  int removed = 0;
  for (auto it = docs_.begin(); it != docs_.end();) {
    if (it->second.doc.UpdatedAt < cutoff) {
      files::RemoveAll(it->second.dir);
      // erase returns the next entry, so the iterator advances only in the other branch.
      it = docs_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace tolvane::storage
