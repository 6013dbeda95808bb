// The wire helpers route handlers share: JSON answers, {"detail"} errors, body parsing with 422s, multipart
// access, query parameters and exact path-parameter patterns.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "upload_form.h"

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Thrown by handlers (and the helpers below); the server turns it into {"detail": ...} with the status.
struct HttpError : std::runtime_error {
  int status;
  json detail;
  HttpError(int status_code, const std::string& message)
      : std::runtime_error(message), status(status_code), detail(message) {}
  HttpError(int status_code, const char* message) : HttpError(status_code, std::string(message)) {}
  HttpError(int status_code, json detail_value)
      : std::runtime_error(detail_value.dump()), status(status_code), detail(std::move(detail_value)) {}
  // When set, the answer asks its client to try again after this many seconds (Retry-After).
  std::string retry_after;
  // 503: the server is busy with others; the same request goes through later.
  static HttpError busy(const std::string& message, std::string retry_after_seconds) {
    HttpError e(503, message);
    e.retry_after = std::move(retry_after_seconds);
    return e;
  }
};

// The refusal of a request that would wait while every place it could wait in is held (http_edge.h).
HttpError held_workers_busy();

[[noreturn]] inline void fail(int status, const std::string& detail) { throw HttpError(status, detail); }
[[noreturn]] inline void not_found(const std::string& what) { throw HttpError(404, what + " not found"); }

// ---- answers ---------------------------------------------------------------------------------------------
void send_json(httplib::Response& res, const json& body, int status = 200);
void send_error(httplib::Response& res, int status, const json& detail);
// Sends a file from the file, a part at a time as its client takes it (never read whole); a Range request gets the
// part it asks for (206), or 416 when the file has no such part.
void send_file(const httplib::Request& req, httplib::Response& res, const fs::path& file,
               const std::string& content_type, const std::string& download_name = "");

// ---- request bodies --------------------------------------------------------------------------------------
// Parses the body as a JSON object; 422 with a clear detail when it is malformed or not an object, 400 when it is
// nested beyond kMaxJsonDepth and 413 beyond kMaxJsonBodyBytes (json_limits.h).
json parse_json_body(const httplib::Request& req);
// Like parse_json_body but an empty body yields {}.
json parse_json_body_or_empty(const httplib::Request& req);

// Field access with 422 on a missing or wrong-typed field. `opt_*` accept absence and null.
std::string require_string(const json& body, const std::string& field);
std::optional<std::string> opt_string(const json& body, const std::string& field);
long long require_int(const json& body, const std::string& field);
std::optional<long long> opt_int(const json& body, const std::string& field);
double require_number(const json& body, const std::string& field);
std::optional<double> opt_number(const json& body, const std::string& field);
std::optional<bool> opt_bool(const json& body, const std::string& field);
// 422 unless the value lies within [lo, hi].
void require_range(const std::string& field, double value, double lo, double hi);

// ---- uploads (upload_form.h) -----------------------------------------------------------------------------
// The uploaded file field, or 422 when the form lacks it.
const UploadedFile& require_file(const UploadForm& form, const std::string& field);
std::optional<std::string> form_value(const UploadForm& form, const std::string& field);
// The whole of an uploaded file, for uploads used as bytes: HttpError(413, too_large) beyond `max` bytes, before
// any of it is read.
std::string read_upload_bytes(const UploadedFile& file, uint64_t max, const std::string& too_large);

// ---- query parameters ------------------------------------------------------------------------------------
std::optional<std::string> query_param(const httplib::Request& req, const std::string& name);
std::optional<long long> query_int(const httplib::Request& req, const std::string& name);  // 422 if not a number

// ---- paths -----------------------------------------------------------------------------------------------
// One path segment as a capture group: ids match a whole segment, never a prefix.
inline constexpr const char* kSeg = "([^/]+)";
// Builds a route pattern from literal pieces and kSeg, e.g. route("/profiles/", kSeg, "/samples").
template <typename... Parts>
std::string route(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}
// The i-th captured path parameter (1-based, as in regex groups).
std::string path_param(const httplib::Request& req, size_t index = 1);

}  // namespace qm
