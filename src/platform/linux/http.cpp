// Blocking HTTP over libcurl. One easy handle per request: the shell sends a handful of requests in its life
// (health probe, shutdown, watchdog switch-off), so reuse would buy nothing.
#include "platform/http.h"
#include "common/http_reasons.h"
#include "platform/linux/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quillmar::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Capture {
  std::string body;
  std::string status_reason;  // reason phrase of the last status line seen
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Capture*>(user)->body.append(data, size * n);
  return size * n;
}

// Keeps the reason phrase of the status line ("HTTP/1.1 200 OK"). After a redirect or a 100-continue the last
// status line wins, which is the one whose status curl reports.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto* cap = static_cast<Capture*>(user);
    cap->status_reason.clear();
    auto sp1 = line.find(' ');
    if (sp1 != std::string::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string::npos) {
        std::string reason = line.substr(sp2 + 1);
        while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
        cap->status_reason = reason;
      }
    }
  }
  return size * n;
}

struct Streaming {
  CURL* curl = nullptr;
  const StreamHandlers* handlers = nullptr;
};

long status_of(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_stream_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto& s = *static_cast<Streaming*>(user);
  long code = status_of(s.curl);
  if (code < 200 || code > 299) return 0;  // the body of a refusal is not read
  if (s.handlers->on_body && !s.handlers->on_body(std::string_view(ptr, size * nmemb))) return 0;
  return size * nmemb;
}

int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<Streaming*>(user);
  if (s.handlers->on_progress && !s.handlers->on_progress(status_of(s.curl))) return 1;
  return 0;
}

class CurlClient final : public Client {
 public:
  Result<Response> send(const Request& request) override;
  StreamEnd stream(const std::string& url, const std::string& accept, const StreamHandlers& handlers) override;
};

}  // namespace

StreamEnd CurlClient::stream(const std::string& url, const std::string& accept, const StreamHandlers& handlers) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return StreamEnd{0, std::string("curl_easy_init returned null")};
  Streaming s{curl, &handlers};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + accept).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  StreamEnd end;
  end.status = status_of(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    end.error = std::move(text);
  }
  return end;
}

Result<Response> CurlClient::send(const Request& request) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return Error{"failed to create HTTP client"};

  Capture cap;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded program
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &cap);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &cap);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  auto connect_ms = request.connect_timeout.count() > 0 ? request.connect_timeout : request.timeout;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
  // The shell talks to the loopback backend only; a proxy from the environment must not catch those requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");

  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Without a body curl would still send a chunked/empty upload; make it an explicit zero-length body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  if (!request.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
  } else if (method != "GET" && method != "HEAD") {
    // curl would add "application/x-www-form-urlencoded" by itself; a request without a body carries no type.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error{"error sending request for url (" + request.url + "): " + detail};
  }
  Response resp;
  resp.status = status;
  // The standard phrase wins over whatever the server wrote; the status line only fills codes the table lacks.
  resp.reason = http_reason_phrase(status);
  if (resp.reason.empty()) resp.reason = cap.status_reason;
  resp.body = std::move(cap.body);
  return resp;
}

}  // namespace quillmar::http

namespace quillmar::platform::linux_impl {

std::shared_ptr<http::Client> make_http_client() { return std::make_shared<http::CurlClient>(); }

}  // namespace quillmar::platform::linux_impl
