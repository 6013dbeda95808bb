// Uploads (multipart/form-data bodies), read as they arrive: each file goes to a file of its own as its bytes come
// in, never into memory, and the other fields are kept as text within a bound. Nothing of an upload outlives the
// request, not even after a kill: its files have no name in any folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "held_file.h"

namespace qm {

// What a form's fields other than its files may hold together, and how many there may be. No route takes more than
// a few short texts beside its file.
constexpr size_t kMaxFormTextBytes = size_t{4} << 20;
constexpr size_t kMaxFormFields = 1000;

// The headers of one part of a form that matter here.
struct FormPart {
  std::string name;
  std::string filename;  // empty when the part is not a file
  std::string content_type;
};

// Reads a multipart body given in pieces of any size, holding no more than the longest delimiter and the headers of
// one part. The receiver gets each part's headers, then its content in pieces, then its end; a receiver returning
// false stops the reading.
class MultipartReader {
 public:
  struct Receiver {
    std::function<bool(const FormPart&)> begin;
    std::function<bool(std::string_view)> content;
    std::function<bool()> end;
  };
  MultipartReader(const std::string& boundary, Receiver receiver);

  // False when the body is malformed (error() says how) or the receiver stopped it.
  bool feed(std::string_view bytes);
  // Whether the closing delimiter has been read.
  bool finished() const { return state_ == State::done && error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  enum class State { preamble, after_delimiter, headers, content, done };
  bool fail(const std::string& why);
  bool read_headers(std::string_view block);
  std::string delimiter_;  // CRLF "--" boundary
  Receiver receiver_;
  State state_ = State::preamble;
  std::string held_;  // bytes read and not yet given on
  std::string error_;
};

// A new file no folder names, open for reading and writing (-1 and errno when none can be made): it goes when its
// last descriptor is closed, even after a kill.
int unnamed_file(const std::filesystem::path& folder);

// The boundary named by a multipart/form-data Content-Type value, or nothing when it names none that is valid.
std::optional<std::string> form_boundary(const std::string& content_type);

// A file of an upload, as received.
class UploadedFile {
 public:
  UploadedFile(std::shared_ptr<const HeldFile> file, FormPart part, uint64_t size)
      : file_(std::move(file)), part_(std::move(part)), size_(size) {}
  const std::string& filename() const { return part_.filename; }
  const std::string& content_type() const { return part_.content_type; }
  uint64_t size() const { return size_; }
  // A path that opens the file, for readers that take one (it names no folder's entry: only this process can
  // open it, and only while the request holds it).
  std::filesystem::path path() const;
  // The first `count` bytes (fewer when the file is shorter).
  std::string head(size_t count) const;
  // The whole file, for the uploads that are used as bytes; the caller checks size() against its bound first.
  std::string read() const;

 private:
  std::shared_ptr<const HeldFile> file_;
  FormPart part_;
  uint64_t size_;
};

// Raised while reading a form whose body is not a well-formed form, or holds more than it may.
struct FormError {
  int status;
  std::string detail;
};

class UploadForm {
 public:
  // The file sent as `field`, if any.
  const UploadedFile* file(const std::string& field) const;
  // The text of the field, if sent (the first, when sent twice).
  std::optional<std::string> value(const std::string& field) const;

  // Reads a form from a body given in pieces: the parts named in `file_fields` go each to a file made in `folder`,
  // the others into memory (within kMaxFormTextBytes and kMaxFormFields). Throws FormError.
  class Builder;

 private:
  std::map<std::string, UploadedFile> files_;
  std::map<std::string, std::string> values_;
};

// Reads the body of a request to a route taking uploads as a form (a body that is not a form is read and dropped,
// and gives an empty form, for the route to say what is missing). Nothing, when an answer was written to `res`
// instead: a malformed form, or a body that could not be read.
std::optional<UploadForm> read_upload(const httplib::Request& req, httplib::Response& res,
                                      const std::vector<std::string>& file_fields, const std::filesystem::path& folder);

class UploadForm::Builder {
 public:
  Builder(const std::string& boundary, std::vector<std::string> file_fields, std::filesystem::path folder);
  ~Builder();
  // Throws FormError.
  void feed(std::string_view bytes);
  // The form, once the whole body has been fed; throws FormError when it ended early.
  UploadForm finish();

 private:
  bool begin(const FormPart& part);
  bool content(std::string_view bytes);
  bool end();

  std::vector<std::string> file_fields_;
  std::filesystem::path folder_;
  MultipartReader reader_;
  UploadForm form_;
  std::optional<FormError> error_;
  // The part being read: a file being written, text being kept, or a part dropped (a second one of a name).
  enum class Into { nothing, file, text } into_ = Into::nothing;
  FormPart part_;
  std::shared_ptr<const HeldFile> file_;
  uint64_t written_ = 0;
  std::string text_;
  size_t text_bytes_ = 0;
  size_t fields_ = 0;
};

}  // namespace qm
