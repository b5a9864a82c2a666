/*
 * Performs one HTTPS exchange by driving a libcurl easy handle through a multi handle of its own,
 * on the caller's thread. Do and Stream both end in run and differ only in the callbacks they
 * pass: without them the body gathers in the Response up to the request's limit, with them each
 * piece goes to the caller. The libcurl callbacks share one Transfer, where they note how far the
 * answer got and why they stopped it. After the loop, run reads those notes before libcurl's own
 * result code, to tell a deliberate stop from a failure.
 */
#include "tarnsrv/pkg/httpsclient/httpsclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/fields/fields.h"

namespace httpsclient {

namespace {

void globalInit() {
  // call_once makes concurrent first requests wait until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands over header lines with their line end still on, hence CR and LF at this end
  // only.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state one transfer's callbacks share; lives on the stack of Do/Stream.
struct Transfer {
  const ctx::Context* c = nullptr;
  Response resp;
  bool headDone = false;      // the final status line and its headers are complete
  bool userStopped = false;   // a callback asked to end the transfer
  bool tooLarge = false;
  int64_t maxBody = DefaultMaxBodySize;
  const HeadFn* onHead = nullptr;
  const DataFn* onData = nullptr;

  // Returns false when onHead asks to stop; the libcurl callbacks turn that into a return of 0,
  // which aborts the transfer.
  bool deliverHead() {
    headDone = true;
    if (onHead && *onHead && !(*onHead)(resp)) {
      userStopped = true;
      return false;
    }
    return true;
  }
};

size_t headerCb(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer, or the first one): start over.
    t->resp.Headers.clear();
    // The min keeps a status line without a space from throwing in substr; it gives an empty
    // Status and code 0. "HTTP/1.1 503 Service Unavailable" gives that text from "503" on, and
    // code 503.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    t->resp.Status = std::string(rest);
    int64_t code = 0;
    for (char ch : rest) {
      if (ch < '0' || ch > '9') break;
      code = code * 10 + (ch - '0');
    }
    t->resp.StatusCode = code;
    return len;
  }
  std::string_view tl = trim(line);
  if (tl.empty()) {
    // The end of one header block; interim (1xx) answers are followed by the real one.
    if (t->resp.StatusCode >= 200 && !t->headDone && !t->deliverHead()) return 0;
    return len;
  }
  size_t colon = tl.find(':');
  if (colon != std::string_view::npos) {
    // Repeated headers are all kept in arrival order, so Response::Header finds the earliest.
    t->resp.Headers.emplace_back(std::string(trim(tl.substr(0, colon))), std::string(trim(tl.substr(colon + 1))));
  }
  return len;
}

size_t writeCb(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Makes sure onHead has run before the first piece reaches onData.
  if (!t->headDone && !t->deliverHead()) return 0;
  // Tests the pointer, not the function: a Stream with an empty onData drops the body instead of
  // collecting it.
  if (t->onData) {
    if (*t->onData && !(*t->onData)(std::string_view(buf, len))) {
      t->userStopped = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so Body never passes the limit. With a limit of 10 and 8 bytes held,
  // a piece of 2 fits and a piece of 3 ends the transfer.
  if (static_cast<int64_t>(t->resp.Body.size() + len) > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->resp.Body.append(buf, len);
  return len;
}

// Called often while data moves and about once a second while it does not.
int xferinfoCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which run maps to the
  // context's error.
  return t->c->done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::pair<Response, Failure> run(const ctx::Context& c, const Request& req, const HeadFn* onHead,
                                 const DataFn* onData) {
  globalInit();
  Transfer t;
  t.c = &c;
  t.maxBody = req.MaxBodySize;
  t.onHead = onHead;
  t.onData = onData;
  // Moves the partial response out along with the error, so it may be called only once, as the
  // return value.
  auto fail = [&](errs::Error e) {
    Failure f{t.headDone ? Stage::Read : Stage::Send, std::move(e)};
    return std::make_pair(std::move(t.resp), std::move(f));
  };
  if (errs::Error e = c.err()) return fail(e);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(errs::New("cannot initialise the HTTPS client"));
  CURL* e = easy.get();

  curl_slist* raw = nullptr;
  bool hasConnection = false;
  for (const auto& [name, value] : req.Headers) {
    if (fields::EqualFold(name, "Connection")) hasConnection = true;
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // Every request has a connection of its own, closed after the answer.
  if (!hasConnection) raw = curl_slist_append(raw, "Connection: close");
  // A name with no value removes the header, so libcurl does not announce a large POST and wait
  // for a 100 answer before sending it.
  raw = curl_slist_append(raw, "Expect:");
  // libcurl keeps only the pointer to this list, so it has to outlive the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect is handed to the caller as the answer, such as a 302 with its Location header.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.Method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so req.Body must stay unchanged until run returns. The
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, xferinfoCb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (auto dl = c.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx::Clock::now()).count();
    // Zero would mean no time limit to libcurl, so less than a whole millisecond left already
    // counts as expired.
    if (left <= 0) return fail(ctx::DeadlineExceeded);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  curl_multi_add_handle(multi.get(), e);
  CURLcode code = CURLE_OK;
  bool canceled = false;
  {
    // The multi handle's poll wakes at once when the context ends.
    CURLM* m = multi.get();
    ctx::Registration reg = c.on_done([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return fail(errs::New(curl_multi_strerror(mc)));
      }
      // Tested before the context, so a transfer that finished in this round keeps its own result
      // even if the context has just ended.
      if (running == 0) break;
      if (c.done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // The callback holds the bare multi pointer, so it is unregistered before that handle is
    // cleaned up.
    reg.stop();
    if (!canceled) {
      int left = 0;
      // With the multi interface a transfer's result arrives only as a message in this queue.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, e);
  }

  if (canceled) return fail(c.err());
  if (code == CURLE_OK) {
    // Covers a transfer that succeeded without either callback delivering the head; the return is
    // ignored, as nothing is left to stop.
    if (!t.headDone) t.deliverHead();
    return {std::move(t.resp), Failure{}};
  }
  // A callback's stop reaches here as a libcurl write error, so it must be recognised before the
  // error codes are.
  if (t.userStopped) return {std::move(t.resp), Failure{}};
  if (t.tooLarge) return fail(errs::errorf("response body exceeds %d bytes", req.MaxBodySize));
  if (code == CURLE_ABORTED_BY_CALLBACK && c.done()) return fail(c.err());
  // The time limit set above came from the context's deadline, so its expiry is reported as the
  // context's error.
  if (code == CURLE_OPERATION_TIMEDOUT && c.deadline()) return fail(ctx::DeadlineExceeded);
  std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return fail(errs::New(msg));
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (fields::EqualFold(k, name)) return v;
  return {};
}

std::pair<Response, Failure> Do(const ctx::Context& c, const Request& req) { return run(c, req, nullptr, nullptr); }

std::pair<Response, Failure> Stream(const ctx::Context& c, const Request& req, const HeadFn& onHead,
                                    const DataFn& onData) {
  return run(c, req, &onHead, &onData);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Only a hyphen raises the next letter: "x-api-KEY" becomes "X-Api-Key", and "x-1a" becomes
    // "X-1a".
    upper = ch == '-';
  }
  return out;
}

}  // namespace httpsclient
