/*
 * Downloads one HTTPS resource into memory with libcurl, within a byte limit. get configures an
 * easy handle restricted to HTTPS with redirects followed and feeds each arriving block to
 * on_data, which records it in a Transfer. Transfer::start runs once, on the first block or after
 * a successful transfer that delivered none, to record the status and report the expected length
 * through on_start. A body over max_bytes aborts the transfer, and only a 200 response's body is
 * returned.
 */
#include "platform/https_fetch.h"
#include "platform/linux/platform.h"

#include <curl/curl.h>

namespace quillmar::https {
namespace {

// Per-request state shared between get and on_data through CURLOPT_WRITEDATA; it lives on get's
// stack for the whole perform.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t max_bytes = 0;
  const FetchCallbacks* callbacks = nullptr;
  bool started = false;
  bool too_big = false;
  long status = 0;
  std::string body;

  void start() {
    if (started) return;
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return;
    // Stays -1 when the server sent no Content-Length, which on_start receives as nullopt.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (callbacks->on_start)
      callbacks->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->start();
  if (t->status != 200) return n;  // an error page: its status is the answer, not its text
  // With max_bytes 1000, 900 bytes stored and a 200-byte block, 1100 > 1000: returning 0 makes
  // curl abort with a write error, and too_big tells get why.
  if (t->body.size() + n > t->max_bytes) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, n);
  if (t->callbacks->on_chunk) t->callbacks->on_chunk(n);
  return n;
}

class CurlFetcher : public Fetcher {
 public:
  explicit CurlFetcher(std::string ca_file) : ca_file_(std::move(ca_file)) {
    // The function-local static runs curl_global_init only on the first construction, and its
    // initialization is thread-safe by language rule.
    static const bool once = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)once;
  }

  Result<Fetched> get(const std::string& url, std::size_t max_bytes, const FetchCallbacks& callbacks) override {
    CURL* curl = curl_easy_init();
    if (!curl) return Error{"could not start a download"};
    Transfer t;
    t.curl = curl;
    t.max_bytes = max_bytes;
    t.callbacks = &callbacks;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // HTTPS only, for the first request and for every redirect, with the certificate and host name checked.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // At most 5 redirects are followed before curl fails the transfer.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // A stalled transfer (under 1 byte/s for 60 s) ends instead of hanging the update for ever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillmar-updater");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(curl);
    // A body-less response never reaches on_data, so start runs here to fill status and fire
    // on_start.
    if (rc == CURLE_OK) t.start();
    curl_easy_cleanup(curl);
    // Checked before rc, because the abort that too_big causes comes back from curl as a write
    // error.
    if (t.too_big) return Error{"the download is larger than " + std::to_string(max_bytes) + " bytes"};
    if (rc == CURLE_PARTIAL_FILE) return Error{"the download was cut short"};
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) return Error{"only HTTPS addresses are accepted: " + url};
    if (rc != CURLE_OK) return Error{std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc))};
    // A non-200 status is still a success, with an empty body; the caller judges the status.
    return Fetched{t.status, t.status == 200 ? std::move(t.body) : std::string()};
  }

 private:
  std::string ca_file_;
};

}  // namespace

std::unique_ptr<Fetcher> make_https_fetcher(std::string ca_file) {
  return std::make_unique<CurlFetcher>(std::move(ca_file));
}

}  // namespace quillmar::https
