/*
 * Runs one HTTP exchange on libcurl's multi interface and hands back status, headers, body and
 * error in a single HTTPResponse. DoHTTP checks its arguments, merges the headers, configures an
 * easy handle and then drives it in a poll loop that a context callback can interrupt. The curl
 * callbacks write into a Transfer on DoHTTP's stack, whose contents move into the response once
 * the loop has ended. HeaderFields looks names up by a linear scan in arrival order.
 */
#include "protocol/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace tolvane::protocol {
namespace {

// curl_global_init has to finish before the first handle is made; call_once also makes concurrent
// first callers wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty test is needed because all_of is true for an empty range.
bool validToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// A CR or LF inside a value would end the header line early and begin another one.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "content-type" -> "Content-Type": the form header names are sent in.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the first letter and a letter right after '-' are raised and the rest are lowered, so
    // "SOAPAction" goes out as "Soapaction".
    upper = c == '-';
  }
  return out;
}

// State shared by the two curl callbacks and DoHTTP for one exchange.
struct Transfer {
  std::string body;
  HeaderFields headers;
  // Zero or less means no limit, because onBody compares only when this is positive.
  int64_t maxBody = 0;
  // Set because curl itself reports just a write error; DoHTTP uses it to name the limit in the
  // message.
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a chunk of 2 is taken, while a chunk of 3 aborts and leaves the 8.
  if (t->maxBody > 0 && static_cast<int64_t>(t->body.size() + len) > t->maxBody) {
    t->tooLarge = true;
    return 0;  // makes curl abort the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

// curl passes one header line per call, without a terminating NUL, so the length comes from size *
// n.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (an interim answer, a redirect) starts a new header set.
  if (HasPrefix(line, "HTTP/")) {
    t->headers = HeaderFields();
    return size * n;
  }
  // Only the first colon splits the line: "A: b:c" gives "A" and "b:c". The blank line that ends
  // the headers has no colon and is passed over.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Status stays 0, the mark of an exchange that got no answer.
HTTPResponse failure(Error e) {
  HTTPResponse r;
  r.Err = std::move(e);
  return r;
}

}  // namespace

HTTPClient NewScannerHTTPClient(std::chrono::milliseconds timeout) {
  HTTPClient c;
  c.Timeout = timeout;
  return c;
}

// An absent field and one with an empty value both give ""; Has tells them apart.
std::string HeaderFields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool HeaderFields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

HTTPResponse DoHTTP(const Context& ctx, const HTTPClient& client, std::string_view method, std::string_view url,
                    std::string_view contentType, const std::optional<std::string>& body,
                    const std::map<std::string, std::string>* extraHeaders) {
  const std::string m(method);
  const std::string u(url);
  if (!validToken(method)) return failure(Errorf("net/http: invalid method {:?}", m));
  // The length 5 is explicit because the set begins with a NUL; measured as a C string it would be
  // empty and match nothing.
  if (u.empty() || u.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos)
    return failure(Errorf("parse {:?}: invalid URL", u));
  // The context's error kind is kept so that callers can tell a cancel from a transport failure.
  if (ctx.Done()) return failure(Error(fmt::format("{} {:?}: {}", m, u, ctx.Err().Text()), ctx.Err().Kind()));

  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failure(Error("HTTP: не удалось создать клиент"));

  // Header set: names in canonical form; a later entry replaces an earlier
  // one of the same name.
  std::vector<std::pair<std::string, std::string>> hdrs;
  // Order of calls sets precedence: an extra "content-type" overwrites the contentType argument in
  // place.
  auto setHeader = [&](std::string_view name, std::string value) {
    std::string canon = canonicalHeaderName(name);
    for (auto& h : hdrs)
      if (EqualFold(h.first, canon)) {
        h.second = std::move(value);
        return;
      }
    hdrs.emplace_back(std::move(canon), std::move(value));
  };
  setHeader("User-Agent", std::string(kUserAgent));
  if (!contentType.empty()) setHeader("Content-Type", std::string(contentType));
  if (extraHeaders)
    for (const auto& [k, v] : *extraHeaders) {
      if (!validToken(k) || hasLineBreak(v)) return failure(Errorf("net/http: invalid header field {:?}", k));
      setHeader(k, v);
    }

  curl_slist* raw = nullptr;
  // curl_slist_append returns null on failure, so raw is replaced only on success and the list
  // built so far is not lost.
  auto append = [&](const std::string& line) {
    if (curl_slist* n = curl_slist_append(raw, line.c_str())) raw = n;
  };
  bool haveContentType = false;
  for (const auto& [k, v] : hdrs) {
    if (EqualFold(k, "Content-Type")) haveContentType = true;
    // "Name;" is curl's way to send a header with an empty value.
    append(v.empty() ? k + ";" : k + ": " + v);
  }
  // curl would otherwise add a form content type to bodies and an
  // Expect: 100-continue that some devices never answer.
  if (!haveContentType) append("Content-Type:");
  append("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(raw);

  Transfer t;
  t.maxBody = client.MaxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // Devices carry self-signed certificates for whatever name they like.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  // curl reads 0 as "no limit", hence the floor of 1 ms.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, client.Timeout.count())));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, client.Timeout.count())));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // With null POSTFIELDS curl would take a POST body from its read callback; an empty string with
  // size 0 prevents that.
  static const char kNoBody[] = "";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    // A plain POST (not a custom method): a 301/302/303 answer is then
    // followed with a GET, as browsers do, instead of repeating the POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : kNoBody);
  } else if (m != "GET" || body) {
    // This changes only the method word. POSTFIELDS below switches curl to POST, so even a GET
    // with a body needs its name set here. curl does not copy the body, which must outlive the
    // transfer.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    }
  }

  CURLM* mh = multi.get();
  curl_multi_add_handle(mh, e);
  // A cancel or the context's deadline wakes the poll at once.
  std::atomic<bool> canceled{false};
  Context::Registration reg = ctx.OnDone([&] {
    // The flag is set before the wakeup so that the woken loop sees it. curl_multi_wakeup may be
    // called from another thread.
    canceled = true;
    curl_multi_wakeup(mh);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(mh, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    // Messages are read before the cancel flag, so a transfer that completed in this turn counts
    // as finished.
    while (CURLMsg* msg = curl_multi_info_read(mh, &queued))
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    if (finished || running == 0) break;
    if (canceled) break;
    curl_multi_poll(mh, nullptr, 0, 1000, nullptr);
    if (canceled) break;
  }
  // Unregistered while canceled and mh, which the callback holds by reference, still exist.
  reg.Reset();
  curl_multi_remove_handle(mh, e);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);

  std::optional<Error> err;
  if (canceled && !finished) {
    Error ce = ctx.Err();
    err = Error(fmt::format("{} {:?}: {}", m, u, ce.Text()), ce.Kind());
  } else if (result != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (t.tooLarge) why = fmt::format("ответ устройства больше {} байт", t.maxBody);
    err = Errorf("{} {:?}: {}", m, u, TrimSpace(why));
  }

  HTTPResponse r;
  if (status <= 0) {
    // No answer arrived: a transport failure carries nothing else.
    r.Err = err ? std::move(err) : std::optional<Error>(Errorf("{} {:?}: нет ответа", m, u));
    return r;
  }
  // From here Err may accompany a real status and a partial body, so callers need Ok() as well as
  // Status.
  r.Status = static_cast<int>(status);
  r.Headers = std::move(t.headers);
  r.Body = std::move(t.body);
  r.Err = std::move(err);  // a read failure keeps what was read so far
  return r;
}

}  // namespace tolvane::protocol
