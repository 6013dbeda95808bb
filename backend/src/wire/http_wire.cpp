#include "http_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

#include "disk_space.h"
#include "http_edge.h"
#include "json_limits.h"
#include "outbox.h"
#include "wire_server.h"

namespace qm {

// ---- answers ---------------------------------------------------------------------------------------------

void send_json(httplib::Response& res, const json& body, int status) {
  res.status = status;
  // With error_handler_t::replace, invalid UTF-8 in a string is replaced instead of making dump()
  // throw, so serializing never fails the answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const json& detail) {
  send_json(res, json{{"detail", detail}}, status);
}

void send_file(const httplib::Request& req, httplib::Response& res, const fs::path& file,
               const std::string& content_type, const std::string& download_name) {
  // Opened now, so that the answer is the file as it is now even if it is replaced or deleted while it is sent.
  // A file that cannot be opened is answered by its errno (disk_space.h): only a missing one is 404, a server out
  // of descriptors is not.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.filename().string());
  // Wrapped before any later throw, and captured by the content provider below, so the descriptor
  // stays held while parts are still being sent.
  auto opened = std::make_shared<const HeldFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + file.filename().string());
  // A directory or other non-regular file is answered like a missing one.
  if (!S_ISREG(st.st_mode)) fail(404, kFileNotFoundText);
  const auto size = static_cast<size_t>(st.st_size);
  // A range is cut here, within the file (the library is not shown ranges); one that starts beyond the file's end
  // is not satisfiable. The part is sent from the file too.
  uint64_t offset = 0, length = size;
  // Only GET and HEAD honour a range; any other method gets the whole file.
  if (auto range = requested_range(); range && (req.method == "GET" || req.method == "HEAD")) {
    const auto end = static_cast<ssize_t>(size);
    auto [first, last] = *range;
    // Suffix form: with size 1000, "-200" gives first 800, last 999; "-5000" starts at 0.
    if (first < 0) {  // the last `last` bytes
      first = std::max<ssize_t>(0, end - last);
      last = end - 1;
    } else if (last < 0 || last >= end) {
      last = end - 1;
    }
    if (first >= end || first > last) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      fail(416, "Range Not Satisfiable");
    }
    offset = static_cast<uint64_t>(first);
    length = static_cast<uint64_t>(last - first + 1);
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(size));
  }
  // Only an empty file without a range reaches zero here, since every accepted range is at least
  // one byte.
  if (length == 0) {
    res.set_content("", content_type);
  } else {
    res.set_content_provider(static_cast<size_t>(length), content_type,
                             [opened, offset](size_t at, size_t part, httplib::DataSink& sink) {
                               // `at` counts from the start of the part, so the range's start is
                               // added to reach the file position.
                               return write_file_part(sink, opened, offset + at, part);
                             });
  }
  if (!download_name.empty()) {
    std::string safe;
    // Quotes, backslashes and CR/LF become '_' so the name cannot close the quoted value or split
    // the header.
    for (char c : download_name) safe += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
    res.set_header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  }
}

// ---- request bodies --------------------------------------------------------------------------------------

namespace {

// The three number kinds fall to the default.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

[[noreturn]] void bad_field(const std::string& field, const std::string& problem) {
  throw HttpError(422, "Field '" + field + "' " + problem);
}

const json* field_of(const json& body, const std::string& field) {
  auto it = body.find(field);
  // A null field is treated as absent: opt_* return nullopt and require_* answer "is required".
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

json parse_json_body(const httplib::Request& req) {
  // The library parses an upload's parts into `files` and leaves `body` empty.
  if ((!req.body.empty() || req.is_multipart_form_data()) &&
      media_type(req.get_header_value("Content-Type")) != "application/json")
    fail(415, "Content type must be application/json");
  BoundedJson read = parse_bounded_json(req.body);
  // A chunked body has no length to refuse it by at the edge; it is refused here, before it is parsed.
  if (read.status == JsonRead::too_large) fail(413, "Request body too large: " + too_large_text());
  if (read.status == JsonRead::too_deep) fail(400, "Request body refused: " + too_deep_text());
  if (read.status != JsonRead::ok) fail(422, "Request body is not valid JSON");
  if (!read.value.is_object()) fail(422, "Request body must be a JSON object");
  return std::move(read.value);
}

json parse_json_body_or_empty(const httplib::Request& req) {
  // A whitespace-only body counts as empty; anything else goes through the full check, content
  // type included.
  auto first = req.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return json::object();
  return parse_json_body(req);
}

std::string require_string(const json& body, const std::string& field) {
  auto v = opt_string(body, field);
  if (!v) bad_field(field, "is required");
  return *v;
}

std::optional<std::string> opt_string(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad_field(field, "must be a string, not " + type_name(*v));
  return v->get<std::string>();
}

long long require_int(const json& body, const std::string& field) {
  auto v = opt_int(body, field);
  if (!v) bad_field(field, "is required");
  return *v;
}

std::optional<long long> opt_int(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  // Non-negative integers are held as unsigned; 2^63 is above the long long maximum and is
  // refused.
  if (v->is_number_unsigned()) {
    // Beyond the signed range the value would wrap to a negative number.
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      bad_field(field, "is out of range");
    return static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // An integral float such as 3.0 is taken as 3; below 9e15 it lies inside the range where
    // doubles are exact. 3.5 and NaN fall through to the error.
    if (std::floor(d) == d && std::abs(d) < 9e15) return static_cast<long long>(d);
  }
  bad_field(field, "must be an integer, not " + type_name(*v));
}

double require_number(const json& body, const std::string& field) {
  auto v = opt_number(body, field);
  if (!v) bad_field(field, "is required");
  return *v;
}

std::optional<double> opt_number(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_number()) bad_field(field, "must be a number, not " + type_name(*v));
  return v->get<double>();
}

std::optional<bool> opt_bool(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) bad_field(field, "must be a boolean, not " + type_name(*v));
  return v->get<bool>();
}

void require_range(const std::string& field, double value, double lo, double hi) {
  // Written negated so that NaN, which compares false both ways, is refused.
  if (!(value >= lo && value <= hi)) {
    std::ostringstream os;
    os << "must be between " << lo << " and " << hi;
    bad_field(field, os.str());
  }
}

// ---- multipart / query / paths ---------------------------------------------------------------------------

const UploadedFile& require_file(const UploadForm& form, const std::string& field) {
  const UploadedFile* file = form.file(field);
  if (!file) fail(422, "Form field '" + field + "' is required");
  return *file;
}

std::optional<std::string> form_value(const UploadForm& form, const std::string& field) { return form.value(field); }

std::string read_upload_bytes(const UploadedFile& file, uint64_t max, const std::string& too_large) {
  // The size is checked before any byte is read.
  if (file.size() > max) fail(413, too_large);
  return file.read();
}

std::optional<std::string> query_param(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

std::optional<long long> query_int(const httplib::Request& req, const std::string& name) {
  auto v = query_param(req, name);
  if (!v) return std::nullopt;
  try {
    size_t used = 0;
    // stoll throws on non-numbers and overflow, both caught to the 422 below; `used` catches
    // trailing text, so "12abc" stops at 2 of 5 characters and is refused.
    long long n = std::stoll(*v, &used);
    if (used == v->size()) return n;
  } catch (const std::exception&) {
  }
  fail(422, "Query parameter '" + name + "' must be an integer");
}

std::string path_param(const httplib::Request& req, size_t index) {
  // A missing capture gives an empty string instead of throwing.
  if (index >= req.matches.size()) return {};
  return req.matches[index].str();
}

}  // namespace qm

namespace qm {

// Pairs the shared busy sentence with the shared Retry-After value, so every kind of waiting
// request is refused with the same 503.
HttpError held_workers_busy() { return HttpError::busy(held_workers_busy_text(), kHeldWorkersRetryAfterSeconds); }

}  // namespace qm
