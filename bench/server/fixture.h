#pragma once
// A hub for the benchmarks: a store in a temporary folder filled with
// documents written straight as meta.json records, a queue with jobs, a
// full activity log, and the real server on 127.0.0.1.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "activity/logger.h"
#include "model/ids.h"
#include "protocol/manager.h"
#include "queue/executor.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/store.h"

namespace benchhub {

using namespace tolvane;

struct Hub {
  std::filesystem::path dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<activity::Logger> log;
  std::shared_ptr<protocol::Manager> manager;
  std::shared_ptr<queue::SharedQueue> queue;
  std::shared_ptr<server::Server> srv;

  // docs documents of `pages` pages, `jobs` queued jobs, a full log.
  explicit Hub(int docs, int pages, int jobs, server::Options opts = {}) {
    dir = std::filesystem::temp_directory_path() / ("tolvane-bench-" + model::NewUUID());
    std::filesystem::create_directories(dir / "docs");
    for (int d = 0; d < docs; ++d) {
      storage::Document doc;
      doc.ID = "doc_" + std::to_string(1700000000000 + d) + "_ab12";
      doc.Title = "Документ " + std::to_string(d);
      doc.Author = "Оператор";
      doc.ScannerID = "bench_scanner";
      doc.ScannerName = "Сканер бухгалтерии";
      doc.CreatedAt = 1700000000 + d;
      doc.UpdatedAt = 1700000000 + d;
      for (int p = 0; p < pages; ++p) {
        storage::PageMeta pm;
        pm.ID = "pg_" + std::to_string(d) + "_" + std::to_string(p);
        pm.OrigFile = pm.ID + "_orig.jpg";
        pm.EditFile = pm.ID + ".jpg";
        pm.ThumbFile = pm.ID + "_thumb.jpg";
        pm.Width = 2480;
        pm.Height = 3508;
        pm.DPI = 300;
        pm.Protocol = "escl";
        pm.CreatedAt = doc.CreatedAt;
        doc.Pages.push_back(pm);
      }
      auto folder = dir / "docs" / doc.ID;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "meta.json") << DumpIndented(storage::ToJSON(doc));
    }
    store = *storage::NewStore(dir.string());
    model::ScannerInfo s;
    s.ID = "bench_scanner";
    s.Name = "Сканер бухгалтерии";
    s.IP = "127.0.0.9";
    s.PreferredProtocol = "escl";
    s.HasESCL = true;
    store->SaveProfile(s);
    log = activity::NewLogger(400);
    manager = protocol::NewManager(log);
    queue = queue::NewSharedQueue(store, queue::DemoExecutor(std::chrono::milliseconds(1)), log.get(), false);
    queue->SetPaused(true);
    for (int j = 0; j < jobs; ++j) {
      queue::EnqueueRequest r;
      r.ScannerID = "bench_scanner";
      r.Author = "Оператор " + std::to_string(j);
      r.ClientHost = "127.0.0.1";
      (void)queue->Enqueue(r);
    }
    for (int i = 0; i < 400; ++i) log->Info("BENCH", "строка журнала номер {} с текстом средней длины", i);
    srv = *server::New(store, manager, queue, "127.0.0.1:0", true, std::move(opts));
  }
  ~Hub() {
    srv->Close();
    queue->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace benchhub
