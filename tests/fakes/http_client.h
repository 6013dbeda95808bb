#pragma once
// An HTTP client that records what it is asked and answers what the test set: no network involved.
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace quillmar::fakes {

class FakeHttpClient : public http::Client {
 public:
  Result<http::Response> send(const http::Request& request) override {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (refusal) return Error{*refusal};
    return answer;
  }
  http::StreamEnd stream(const std::string& url, const std::string&, const http::StreamHandlers&) override {
    std::lock_guard lock(mu);
    streamed.push_back(url);
    return http::StreamEnd{0, std::string("no streams in the fake client")};
  }

  std::mutex mu;
  std::vector<http::Request> requests;
  std::vector<std::string> streamed;
  http::Response answer{200, "OK", ""};
  std::optional<std::string> refusal;
};

}  // namespace quillmar::fakes
