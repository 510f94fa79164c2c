#pragma once
// Helpers shared by the endpoint files of the server (not part of the
// server's public surface).

#include <string>
#include <string_view>

#include "base/json.h"
#include "server/http.h"
#include "server/router.h"
#include "server/server.h"

namespace tolvane::server {

struct Server::Impl {
  Router router;
};

// JSON answer: content type, no-store, the value and a line feed.
void writeJSON(ResponseWriter& w, int status, const ojson& v);
// {"error": text} with an optional boolean flag member.
void writeJSONError(ResponseWriter& w, int status, std::string_view text, const char* flag = nullptr,
                    bool flagValue = true);

// Reads the first JSON value at the start of the body; whatever follows it
// is ignored. False (with the reader's message) when there is none.
bool decodeBody(const Request& r, json& out, std::string* err = nullptr);

// Unix seconds now.
int64_t nowUnix();

}  // namespace tolvane::server
