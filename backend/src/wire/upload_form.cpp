#include "upload_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "ascii_text.h"
#include "disk_space.h"
#include "http_edge.h"
#include "http_wire.h"
#include "wire_server.h"

namespace qm {

namespace {

// A part's headers, all lines together; a browser sends two short ones.
constexpr size_t kMaxPartHead = size_t{16} << 10;
// Blanks a sender may put after a delimiter, before its line ends.
constexpr size_t kMaxPadding = 256;

// The parameters of a header value after its first item ("form-data; name=\"a\"; filename=b"), names lower-cased.
// A quoted value runs to the next quote not escaped by a backslash.
std::map<std::string, std::string> header_params(std::string_view value, std::string& first) {
  std::map<std::string, std::string> out;
  size_t at = value.find(';');
  first = lower(trim_blanks(value.substr(0, at)));
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    size_t eq = value.find('=', at);
    size_t semi = value.find(';', at);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      at = semi;
      continue;
    }
    std::string name = lower(trim_blanks(value.substr(at, eq - at)));
    size_t v = eq + 1;
    while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
    std::string text;
    if (v < value.size() && value[v] == '"') {
      for (++v; v < value.size() && value[v] != '"'; ++v) {
        if (value[v] == '\\' && v + 1 < value.size()) ++v;
        text += value[v];
      }
      at = value.find(';', v);
    } else {
      at = value.find(';', v);
      text = std::string(trim_blanks(value.substr(v, at == std::string_view::npos ? std::string_view::npos : at - v)));
    }
    out.emplace(std::move(name), std::move(text));  // the first of a name counts
  }
  return out;
}

}  // namespace

// A file no folder names: it goes when its last descriptor is closed, even after a kill. Where the file system
// cannot make one, a named file is made and its name removed at once.
int unnamed_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (folder / ".upload-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// ---- the multipart body -----------------------------------------------------------------------------------

MultipartReader::MultipartReader(const std::string& boundary, Receiver receiver)
    : delimiter_("\r\n--" + boundary), receiver_(std::move(receiver)), held_("\r\n") {
  // The body's first delimiter has no line end before it; the one held here stands for it.
}

bool MultipartReader::fail(const std::string& why) {
  error_ = why;
  state_ = State::done;
  return false;
}

bool MultipartReader::read_headers(std::string_view block) {
  FormPart part;
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a form part has a malformed header");
    std::string name = lower(trim_blanks(line.substr(0, colon)));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (name == "content-disposition") {
      std::string kind;
      auto params = header_params(value, kind);
      if (kind != "form-data" || !params.count("name")) return fail("a form part is not a form field");
      part.name = params["name"];
      part.filename = params.count("filename") ? params["filename"] : "";
      disposition = true;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return fail("a form part has no Content-Disposition");
  return receiver_.begin(part) || fail("the form was refused");
}

bool MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::done) return error_.empty();  // what follows the closing delimiter is not read
  held_.append(bytes);
  std::string_view held(held_);
  size_t used = 0;  // of held_, given on or dropped
  bool more = true;
  while (more && state_ != State::done) {
    std::string_view rest = held.substr(used);
    switch (state_) {
      case State::preamble: {
        size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {  // dropped, but for what could be the start of a delimiter
          if (rest.size() >= delimiter_.size()) used += rest.size() - (delimiter_.size() - 1);
          more = false;
        } else {
          used += at + delimiter_.size();
          state_ = State::after_delimiter;
        }
        break;
      }
      case State::after_delimiter: {
        if (rest.size() < 2) {
          more = false;
        } else if (rest.substr(0, 2) == "--") {
          state_ = State::done;
        } else {
          size_t blanks = rest.find_first_not_of(" \t");
          if (blanks == std::string_view::npos || rest.size() - blanks < 2) {
            if (rest.size() > kMaxPadding) return fail("a form delimiter line does not end");
            more = false;
          } else if (rest.substr(blanks, 2) != "\r\n") {
            return fail("a form delimiter is followed by something else");
          } else {
            used += blanks + 2;
            state_ = State::headers;
          }
        }
        break;
      }
      case State::headers: {
        // A part without headers starts with the blank line at once.
        size_t end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() > kMaxPartHead) return fail("a form part's headers are too long");
          more = false;
          break;
        }
        if (end > kMaxPartHead) return fail("a form part's headers are too long");
        if (!read_headers(rest.substr(0, end))) return false;
        used += end + (end == 0 ? 2 : 4);
        state_ = State::content;
        break;
      }
      case State::content: {
        size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {
          // All but what could be the start of the delimiter is content.
          size_t safe = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
          if (safe > 0 && !receiver_.content(rest.substr(0, safe))) return fail("the form was refused");
          used += safe;
          more = false;
        } else {
          if ((at > 0 && !receiver_.content(rest.substr(0, at))) || !receiver_.end())
            return fail("the form was refused");
          used += at + delimiter_.size();
          state_ = State::after_delimiter;
        }
        break;
      }
      case State::done:
        break;
    }
  }
  held_.erase(0, used);
  if (state_ == State::done) held_.clear();
  return true;
}

std::optional<std::string> form_boundary(const std::string& content_type) {
  std::string kind;
  auto params = header_params(content_type, kind);
  if (kind != "multipart/form-data" || !params.count("boundary")) return std::nullopt;
  const std::string& b = params["boundary"];
  if (b.empty() || b.size() > 70) return std::nullopt;
  return b;
}

// ---- uploaded files ---------------------------------------------------------------------------------------

std::filesystem::path UploadedFile::path() const { return "/proc/self/fd/" + std::to_string(file_->fd()); }

std::string UploadedFile::head(size_t count) const {
  std::string out(static_cast<size_t>(std::min<uint64_t>(count, size_)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(file_->fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A failed read is the server's, never a shorter file to be judged by what it holds.
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the upload");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string UploadedFile::read() const { return head(static_cast<size_t>(size_)); }

// ---- the form ---------------------------------------------------------------------------------------------

const UploadedFile* UploadForm::file(const std::string& field) const {
  auto it = files_.find(field);
  return it == files_.end() ? nullptr : &it->second;
}

std::optional<std::string> UploadForm::value(const std::string& field) const {
  auto it = values_.find(field);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace {
// An upload that could not be kept is answered as every failure of the system is.
FormError form_error(int error) {
  FailureAnswer answer = errno_answer(error, "Cannot store the upload", true);
  return {answer.status, std::move(answer.detail)};
}
}  // namespace

UploadForm::Builder::Builder(const std::string& boundary, std::vector<std::string> file_fields,
                             std::filesystem::path folder)
    : file_fields_(std::move(file_fields)),
      folder_(std::move(folder)),
      reader_(boundary, {[this](const FormPart& p) { return begin(p); },
                         [this](std::string_view b) { return content(b); }, [this] { return end(); }}) {}

UploadForm::Builder::~Builder() = default;

bool UploadForm::Builder::begin(const FormPart& part) {
  part_ = part;
  const bool is_file = std::find(file_fields_.begin(), file_fields_.end(), part.name) != file_fields_.end();
  if (form_.files_.count(part.name) || form_.values_.count(part.name)) {
    into_ = Into::nothing;
  } else if (is_file) {
    int fd = unnamed_file(folder_);
    if (fd < 0) {
      error_ = form_error(errno);
      return false;
    }
    file_ = std::make_shared<const HeldFile>(fd);
    written_ = 0;
    into_ = Into::file;
  } else {
    if (++fields_ > kMaxFormFields) {
      error_ = FormError{400, "The form has more than " + std::to_string(kMaxFormFields) + " fields"};
      return false;
    }
    text_.clear();
    text_bytes_ += part.name.size();
    into_ = Into::text;
  }
  return true;
}

bool UploadForm::Builder::content(std::string_view bytes) {
  if (into_ == Into::text) {
    text_bytes_ += bytes.size();
    if (text_bytes_ > kMaxFormTextBytes) {
      error_ = FormError{413, "Request body too large: form fields other than files larger than " +
                                  std::to_string(kMaxFormTextBytes >> 20) + " MiB"};
      return false;
    }
    text_.append(bytes);
  } else if (into_ == Into::file) {
    while (!bytes.empty()) {
      ssize_t n = ::write(file_->fd(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of nothing is the disk saying it has no room.
        error_ = form_error(n == 0 ? ENOSPC : errno);
        return false;
      }
      written_ += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  return true;
}

bool UploadForm::Builder::end() {
  if (into_ == Into::file)
    form_.files_.emplace(part_.name, UploadedFile(std::move(file_), part_, written_));
  else if (into_ == Into::text)
    form_.values_.emplace(part_.name, std::move(text_));
  into_ = Into::nothing;
  return true;
}

void UploadForm::Builder::feed(std::string_view bytes) {
  if (!reader_.feed(bytes)) {
    if (error_) throw *error_;
    throw FormError{400, "Malformed form: " + reader_.error()};
  }
}

UploadForm UploadForm::Builder::finish() {
  if (!reader_.finished()) throw FormError{400, "Malformed form: the body ends before the form does"};
  return std::move(form_);
}

// ---- reading an upload's body ----------------------------------------------------------------------------

std::optional<UploadForm> read_upload(const httplib::Request& req, httplib::Response& res,
                                      const std::vector<std::string>& file_fields, const std::filesystem::path& folder) {
  std::optional<std::string> boundary;
  if (media_type(req.get_header_value("Content-Type")) == "multipart/form-data") {
    boundary = form_boundary(req.get_header_value("Content-Type"));
    if (!boundary) {
      refuse_and_close(res, 400, "Malformed form: its Content-Type names no boundary");
      return std::nullopt;
    }
  }
  std::optional<UploadForm::Builder> builder;
  if (boundary) builder.emplace(*boundary, file_fields, folder);
  std::optional<FormError> error;
  // Read by the wire layer, as its head framed it: the library's reader would parse a form itself, whole.
  const bool read = read_request_body([&](const char* data, size_t size) {
    if (!builder) return true;  // not a form: dropped (its length is bounded as a JSON body's)
    try {
      builder->feed(std::string_view(data, size));
      return true;
    } catch (const FormError& e) {
      error = e;
      return false;
    }
  });
  // The rest of the body is not read: the connection ends after the answer. A body stopped by the connection's
  // bounds (too large, too slow) is answered by the server's error handler instead.
  if (error) {
    refuse_and_close(res, error->status, error->detail);
    return std::nullopt;
  }
  if (!read) {
    refuse_and_close(res, 400, "Request body could not be read");
    return std::nullopt;
  }
  if (!builder) return UploadForm();
  try {
    return builder->finish();
  } catch (const FormError& e) {
    send_error(res, e.status, e.detail);
    return std::nullopt;
  }
}

}  // namespace qm
