#pragma once
// The hub's persistent state: the data directory, config.json (hub settings
// and scanner profiles) and the document library under docs/.
//
// Lock rule: one read-write lock guards the configuration, the document
// records and every file write below the data directory. While holding it
// the store touches only the file system and the pure model functions;
// images are decoded and rendered outside it. Every record handed out is a
// copy.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/page.h"
#include "model/scan_settings.h"
#include "model/scanner.h"
#include "storage/sink.h"

namespace tolvane::storage {

// ---------------------------------------------------------------- data dir

// Where the data lives and why: "system" (shared by all users), "portable"
// (beside the program file) or "user" (the current user's own folder).
struct DataDirChoice {
  std::string Dir;
  std::string Mode;
};

// The facts ResolveDataDir looks at; FromSystem() reads the real ones.
// Tests fill it by hand.
struct DataDirFacts {
  std::string ExecutablePath;                        // full path of the program file
  std::function<std::string(const char*)> GetEnv;    // empty text when unset
  std::string HomeDir;                               // empty when unknown
  std::string TempDir;
  std::function<bool(const std::string&)> Exists;    // file or folder exists

  static DataDirFacts FromSystem();
};

// The -data text, the portable switch and the service switch decide.
DataDirChoice ResolveDataDir(std::string_view dataFlag, bool portable, bool service);
DataDirChoice ResolveDataDir(std::string_view dataFlag, bool portable, bool service, const DataDirFacts& facts);
// The directory ResolveDataDir gives for no -data, portable off, service off.
std::string DefaultDataDir();

// ---------------------------------------------------------------- records

inline constexpr const char* kDefaultHubName = "Tolvane Hub (Общий сканер)";
inline constexpr const char* kDefaultListenAddr = "0.0.0.0:8787";

// The content of config.json; members in file order.
struct Config {
  std::string HubName = kDefaultHubName;
  std::string ListenAddr = kDefaultListenAddr;
  std::string AccessPIN;  // verifier; empty: no access PIN
  std::string AdminPIN;   // verifier; empty: no admin PIN
  int64_t RetentionHours = 0;  // <= 0 keeps documents for ever
  model::ScanSettings DefaultSettings{"auto", "platen", "color", "a4", 300, 0, 0, 0};
  std::vector<model::ScannerInfo> Scanners;

  bool operator==(const Config&) const = default;
};

ojson ToJSON(const Config& c);
// The exact text of config.json (two-space indent, <>& escaped, no final LF).
std::string EncodeConfig(const Config& c);
// Strict decode of config.json text over the defaults: invalid JSON or any
// member of the wrong type fails the whole decode. Plain PINs stay plain
// here (the store turns them into verifiers); `plainPINs` reports them.
Result<Config> DecodeConfig(std::string_view text, bool* plainPINs = nullptr);
// Writes config.json atomically (temporary file, then rename), owner
// read-write, others read. Used by the store and by the installer's seeding.
Result<void> WriteConfigFile(const std::string& path, const Config& c);

struct PageMeta {
  std::string ID;
  std::string OrigFile;
  std::string EditFile;
  std::string ThumbFile;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t DPI = 0;
  std::string Protocol;
  int64_t RotationDeg = 0;
  std::string Filter = "original";
  int64_t Version = 1;
  int64_t CreatedAt = 0;

  bool operator==(const PageMeta&) const = default;
};

struct Document {
  std::string ID;
  std::string Title;
  std::string Author;
  std::string ScannerID;
  std::string ScannerName;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<PageMeta> Pages;

  bool operator==(const Document&) const = default;
};

ojson ToJSON(const PageMeta& p);
ojson ToJSON(const Document& d);
// Strict decode of a meta.json text; a missing or null "pages" gives none.
Result<Document> DecodeDocument(std::string_view text);

// Title turned into a file name: trimmed, / \ : * ? " < > | replaced by "_",
// "Tolvane_Document" when blank.
std::string SafeFileName(std::string_view title);

// ---------------------------------------------------------------- store

// The image work the library delegates to the imaging module. Tests put
// stand-ins here that block or fail at chosen moments.
struct PageImageOps {
  struct Page {
    std::string JPEG;
    std::string Thumbnail;
    int Width = 0;
    int Height = 0;
  };
  std::function<Result<Page>(std::string_view data, int thumbBound)> Normalize;
  std::function<Result<Page>(std::string_view original, int rotation, std::string_view filter, int thumbBound)>
      Render;
  std::function<Result<void>(std::span<const std::string> pages, std::string_view layout, const OutputSink& out)>
      BuildPDF;

  static PageImageOps Default();
};

class Store;
// Opens (creating when missing) the data directory and its docs folder,
// loads config.json and the document library. An empty dir means
// DefaultDataDir(). Fails only when the directories cannot be created or
// the data directory is not writable.
Result<std::shared_ptr<Store>> NewStore(const std::string& dir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string BaseDir() const { return baseDir_; }

  // ---- configuration and profiles
  Config GetConfig() const;
  // True when the verifier is empty or was made from exactly this PIN.
  bool VerifyPIN(std::string_view verifier, std::string_view pin) const;
  // Blank hub name and negative retention change nothing; a given PIN is
  // trimmed and stored as a verifier (empty removes it); given settings are
  // normalised. Fails only when a verifier cannot be made.
  Result<Config> UpdateHubSettingsFull(std::string_view hubName, std::optional<std::string> accessPIN,
                                       std::optional<std::string> adminPIN, int64_t retentionHours,
                                       std::optional<model::ScanSettings> defaultSettings);
  // Stores (replacing by id, or appending) and returns the stored copy.
  model::ScannerInfo SaveProfile(model::ScannerInfo p);
  // Merges a probe result into the matching profile, or appends it.
  void UpsertScanner(model::ScannerInfo s);
  void RemoveScanner(std::string_view id);
  std::optional<model::ScannerInfo> GetScanner(std::string_view id) const;
  std::vector<model::ScannerInfo> ListScanners() const;

  // ---- document library
  Document CreateDocument(std::string_view title, std::string_view author, std::string_view scannerID,
                          std::string_view scannerName);
  // Normalises the image (outside the lock) and appends it as a new page.
  Result<PageMeta> AddPage(std::string_view docID, const model::ScannedPage& page);
  std::vector<Document> ListDocuments() const;  // most recently updated first
  std::optional<Document> GetDocument(std::string_view id) const;
  Result<void> RenameDocument(std::string_view id, std::string_view title);
  Result<void> DeleteDocument(std::string_view id);
  // Path of the edited image, or of the thumbnail; never the original.
  Result<std::string> GetPageFilePath(std::string_view docID, std::string_view pageID, bool thumbnail) const;
  // Re-renders the page from its original with an absolute rotation and a
  // filter (rendering happens outside the lock).
  Result<PageMeta> EditPage(std::string_view docID, std::string_view pageID, int64_t rotationDeg,
                            std::string_view filter);
  // Swaps the page with the one `delta` places away; out of range: no-op.
  Result<void> MovePage(std::string_view docID, std::string_view pageID, int64_t delta);
  Result<void> DeletePage(std::string_view docID, std::string_view pageID);
  // Removes documents not updated for RetentionHours; returns how many.
  int PurgeExpiredDocuments();

  // ---- export (edited images, document order); returns the download name
  Result<std::string> WriteDocumentPDF(std::string_view docID, std::string_view layout, const OutputSink& out) const;
  Result<std::string> WriteDocumentZIP(std::string_view docID, const OutputSink& out) const;

  // Tests move the clock (Unix seconds); the default is the system clock.
  void SetClockForTesting(std::function<int64_t()> nowUnix);
  // Replaces the image work (set before the store is shared).
  void SetImageOpsForTesting(PageImageOps ops);

 private:
  friend Result<std::shared_ptr<Store>> NewStore(const std::string& dir);
  Store() = default;

  // A document and the folder it lives in. The folder is the one it was
  // loaded from (or created as), never derived from the id in meta.json.
  struct DocEntry {
    Document doc;
    std::string dir;
  };

  void loadConfig();
  void loadDocs();
  void saveConfigLocked();
  void saveMetaLocked(const DocEntry& e);
  int64_t now() const;

  bool dropFolderIfGone(std::string_view docID, const std::string& dir);
  DocEntry* findLocked(std::string_view id);
  const DocEntry* findLocked(std::string_view id) const;

  mutable std::shared_mutex mu_;
  std::string baseDir_;
  std::string docsDir_;
  std::string cfgPath_;
  Config cfg_;
  std::map<std::string, DocEntry, std::less<>> docs_;
  std::function<int64_t()> clock_;
  PageImageOps ops_;
};

}  // namespace tolvane::storage
