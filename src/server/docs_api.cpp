// Document endpoints: everything done to a stored document or its pages.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "server/internal.h"
#include "server/server.h"
#include "storage/store.h"

namespace tolvane::server {

// Splits the path behind /api/docs/ into segments and picks a store call from their number and
// text, plus the method for deletions. The store does the document work; this code turns its
// results into answers. A successful change calls BroadcastState before its JSON answer is
// written, while downloads and page images leave the state alone. Failed changes are answered in
// JSON, failed downloads and unknown routes in plain text.
std::string EncodeDownloadName(std::string_view name) { return PercentEncode(name, "-_.~$&+:=@"); }

namespace {

// Outer slashes are dropped first, so "d1/pages/p2/" gives d1, pages, p2 and a trailing slash does
// not change the route.
std::vector<std::string> segments(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {};
  return Split(rest, '/');
}

// A body that does not decode, or decodes to something like [1,2], becomes {}, so callers treat it
// like a body without members. A member of the wrong type is a separate case, which they catch as
// JSONTypeError.
json bodyObject(const Request& r) {
  json body;
  if (!decodeBody(r, body) || !body.is_object()) return json::object();
  return body;
}

// The error texts name no path: they go to clients.
Result<std::string> readWholeFile(const std::string& path) {
  // Binary mode matters on Windows, where text mode would alter the JPEG bytes.
  std::ifstream f(PathFromUTF8(path), std::ios::binary);
  if (!f) return Fail("файл страницы не найден");
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail("ошибка чтения файла страницы");
  return data;
}

}  // namespace

void Server::handleDocs(ResponseWriter& w, Request& r) {
  // The path must start with this prefix: substr throws when the path is shorter. It is already
  // percent-decoded, so an encoded slash inside an id separates segments too.
  auto seg = segments(std::string_view(r.path).substr(std::string_view("/api/docs/").size()));
  if (seg.empty() || seg[0].empty()) return PlainError(w, 400, "missing doc id");
  const std::string& docID = seg[0];
  bool del = r.method == "DELETE";

  if (seg.size() == 1 && del) {
    auto res = store_->DeleteDocument(docID);
    if (!res) return writeJSONError(w, 404, res.error().Text());
    BroadcastState();
    return writeJSON(w, 200, ojson{{"ok", true}});
  }

  if (seg.size() == 2) {
    const std::string& what = seg[1];
    if (what == "pdf" || what == "zip") {
      // Looked up before any header is set, so an unknown id gets a clean 404; the title also
      // names the download.
      auto doc = store_->GetDocument(docID);
      if (!doc) return PlainError(w, 404, "not found");
      bool pdf = what == "pdf";
      std::string name = storage::SafeFileName(doc->Title) + (pdf ? ".pdf" : ".zip");
      w.Header().Set("Content-Type", pdf ? "application/pdf" : "application/zip");
      w.Header().Set("Content-Disposition", "attachment; filename*=UTF-8''" + EncodeDownloadName(name));
      // Passes the result of Write back to the store, which can thus learn that the client is
      // gone. No length is set: the writer adds one if the answer stays below 256 KiB and streams
      // it otherwise.
      storage::OutputSink sink = [&w](std::string_view chunk) { return w.Write(chunk); };
      Result<std::string> res;
      if (pdf) {
        std::string mode = r.Query("mode");
        if (mode.empty()) mode = "a4";
        res = store_->WriteDocumentPDF(docID, mode, sink);
      } else {
        res = store_->WriteDocumentZIP(docID, sink);
      }
      if (!res) {
        // Before the first byte the client gets the reason; after it only a
        // dropped connection tells it the download is incomplete.
        if (!w.HeaderWritten()) {
          // Otherwise the browser would save the error text as a file. HeaderWritten turns true at
          // the first Write, even while those bytes are still buffered, so a later failure takes
          // the Abort path.
          w.Header().Del("Content-Disposition");
          return PlainError(w, 500, res.error().Text());
        }
        w.Abort();
      }
      return;
    }
    if (what == "rename") {
      std::string title;
      try {
        ReadMember(bodyObject(r), "title", title);
      } catch (const JSONTypeError&) {
        // {"title": 5} thus reaches the store as an empty title, like a missing one.
        title.clear();
      }
      auto res = store_->RenameDocument(docID, title);
      if (!res) return writeJSONError(w, 404, res.error().Text());
      BroadcastState();
      return writeJSON(w, 200, ojson{{"ok", true}});
    }
    return PlainError(w, 404, "not found");
  }

  if (seg.size() >= 3 && seg[1] == "pages") {
    const std::string& pageID = seg[2];
    if (seg.size() == 3 && del) {
      auto res = store_->DeletePage(docID, pageID);
      if (!res) return writeJSONError(w, 404, res.error().Text());
      BroadcastState();
      return writeJSON(w, 200, ojson{{"ok", true}});
    }
    if (seg.size() == 4) {
      const std::string& op = seg[3];
      if (op == "edit") {
        json body = bodyObject(r);
        int64_t rotation = 0;
        std::string filter;
        try {
          ReadMember(body, "rotationDeg", rotation);
          ReadMember(body, "filter", filter);
        } catch (const JSONTypeError&) {
          // Both members are reset together: {"rotationDeg": 90, "filter": 1} has read 90 by the
          // time filter throws, and must not apply half an edit.
          rotation = 0;
          filter.clear();
        }
        auto page = store_->EditPage(docID, pageID, rotation, filter);
        if (!page) return writeJSONError(w, 400, page.error().Text());
        BroadcastState();
        return writeJSON(w, 200, storage::ToJSON(*page));
      }
      if (op == "move") {
        int64_t delta = 0;
        try {
          ReadMember(bodyObject(r), "delta", delta);
        } catch (const JSONTypeError&) {
          delta = 0;
        }
        auto res = store_->MovePage(docID, pageID, delta);
        if (!res) return writeJSONError(w, 400, res.error().Text());
        BroadcastState();
        return writeJSON(w, 200, ojson{{"ok", true}});
      }
      if (op == "full" || op == "thumb") {
        auto path = store_->GetPageFilePath(docID, pageID, op == "thumb");
        if (!path) return PlainError(w, 404, path.error().Text());
        // Read whole before the headers are touched, so a failed read can still become a 404.
        auto data = readWholeFile(*path);
        if (!data) return PlainError(w, 404, data.error().Text());
        auto& h = w.Header();
        h.Set("Content-Type", "image/jpeg");
        h.Set("Cache-Control", "no-store");
        // Must be set before WriteHeader freezes the headers. Without it, an image of 256 KiB or
        // more would go out chunked on HTTP/1.1, with no size known to the client.
        h.Set("Content-Length", std::to_string(data->size()));
        w.WriteHeader(200);
        (void)w.Write(*data);
        return;
      }
    }
  }
  // Reached by whatever matched no branch, such as d1/pages/p2 without DELETE, or an unknown page
  // operation.
  PlainError(w, 404, "not found");
}

}  // namespace tolvane::server
