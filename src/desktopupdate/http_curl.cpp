/*
 * Runs one HTTPS GET through a libcurl multi handle, so that a context ending can interrupt the
 * wait. While get drives the transfer, libcurl hands body pieces to onWrite, which checks the
 * status once and passes them to the caller's sink. The two share a Transfer record, where onWrite
 * leaves the reason for stopping. get then reads that record before libcurl's own result, because
 * a deliberate stop looks like a write error to libcurl.
 */
#include <curl/curl.h>

#include <cerrno>
#include <mutex>

#include "common/format.h"
#include "desktopupdate/http.h"

namespace vesk::desktopupdate {

namespace {

void globalInit() {
  static std::once_flag once;
  // Clients created at the same time wait here until the single global initialisation is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on get's stack and is reached from the callback by pointer, so it must outlast the
// transfer. At most one of stopped and err is set, since either one ends the callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const BodyFn* body = nullptr;
  bool statusChecked = false;
  bool stopped = false;
  std::optional<Error> err;
};

Error statusError(CURL* easy, long code) {
  char* location = nullptr;
  // With following switched off, libcurl still reports where a redirect would lead. A 302 with a
  // location is thus "redirect forbidden", while a 304 without one is "http status".
  if (code >= 300 && code < 400 && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location) {
    return Error::sentinel(std::string(kRedirectForbidden), std::string(kRedirectForbidden));
  }
  return Error::sentinel(std::string(kHTTPStatus), std::string(kHTTPStatus));
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  // Checked before the first piece is delivered, so the body of an error page never reaches the
  // sink.
  if (!t->statusChecked) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      t->err = statusError(t->easy, code);
      // Taking 0 of a non-empty piece makes libcurl abort the transfer with a write error.
      return 0;
    }
    t->statusChecked = true;
  }
  auto more = (*t->body)(std::string_view(data, len));
  if (!more) {
    t->err = std::move(more.error());
    return 0;
  }
  if (!*more) {
    // Ends the transfer the same way as an error, but get turns this flag into success.
    t->stopped = true;
    return 0;
  }
  return len;
}

Error curlError(CURL* easy, CURLcode rc, const std::string& url, const char* detail) {
  // libcurl fills the detail buffer only when it has something specific to say; otherwise the
  // generic text for the code is used.
  std::string text = strf("GET %s: %s", url, *detail ? detail : curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(text, ErrKind::Resolve);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::timeout(text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Error(text, ErrKind::TLS);
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return Error(text, ErrKind::Eof);
    default:
      break;
  }
  long osErr = 0;
  // For the remaining codes, a recorded system errno, such as a refused connection, is kept so
  // callers can tell the cause.
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
    return Error(text, ErrKind::Errno, static_cast<int>(osErr));
  }
  return Error(text);
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(CurlOptions o) : o_(std::move(o)) { globalInit(); }

  Status get(const Context& ctx, const std::string& url, const BodyFn& body) override {
    // A context that has already ended costs no handle and no connection.
    if (auto e = ctx.err()) return fail(*e);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return fail("curl: cannot create a transfer");

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, strf("User-Agent: %s", kUserAgent).c_str());
    // libcurl keeps only a pointer to a list, so both guards must hold theirs until the transfer
    // is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);
    curl_slist* connectTo = nullptr;
    for (const auto& c : o_.connectTo) connectTo = curl_slist_append(connectTo, c.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectGuard(connectTo, curl_slist_free_all);

    Transfer t;
    t.easy = easy.get();
    t.body = &body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // The service never goes through a proxy the environment happens to name.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // libcurl wants milliseconds: the default 20 minutes become 1200000.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(o_.limit).count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 262144L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (!o_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o_.caFile.c_str());
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail("curl: cannot start a transfer");
    CURLcode result = CURLE_OK;
    bool finished = false;
    {
      CURLM* m = multi.get();
      // curl_multi_wakeup may be called from another thread, and it cuts short the poll below. The
      // enclosing block destroys wake while the multi handle still exists.
      auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });
      while (!ctx.done()) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) break;
        int left = 0;
        // The transfer's result arrives only as a DONE message, so the queue is drained after each
        // perform.
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished || running == 0) break;
        // Sleeps until there is socket activity, a wakeup or one second has passed, then the loop
        // looks at the context again.
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
    }
    // Detached explicitly, before the owners free the multi and easy handles.
    curl_multi_remove_handle(multi.get(), e);

    if (t.stopped) return ok();
    if (t.err) return fail(*t.err);
    // Reached when the context ended or the multi interface failed; the context's error takes
    // precedence.
    if (!finished) {
      if (auto ce = ctx.err()) return fail(*ce);
      return fail(strf("GET %s: transfer did not finish", url));
    }
    if (result != CURLE_OK) return fail(curlError(e, result, url, errbuf));
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // A reply without a body never calls onWrite, so an empty 404 is caught only here.
    if (code != 200) return fail(statusError(e, code));
    return ok();
  }

 private:
  CurlOptions o_;
};

}  // namespace

std::unique_ptr<Client> newCurlClient(CurlOptions o) { return std::make_unique<CurlClient>(std::move(o)); }

}  // namespace vesk::desktopupdate
