// Every route is registered through this table, together with what it takes and answers; the /docs page is made
// from the table, so the page lists exactly the routes the server answers. A route whose pattern has more capture
// groups than named path parameters is refused at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "upload_form.h"

namespace qm {

struct RouteDoc {
  std::string summary;
  // Names and meanings of the pattern's capture groups, in order.
  std::vector<std::pair<std::string, std::string>> path = {};
  // Query parameters: name and meaning (with the default, where there is one).
  std::vector<std::pair<std::string, std::string>> query = {};
  // What the request carries; empty for no body.
  std::string body = {};
  // The answers, each "status what", e.g. "200 VoiceProfile" or "404 no such profile".
  std::vector<std::string> answers = {};
};

// How a route answers a body refused before its handler runs (over its limit while streaming: 413; not received
// in time: 408; chunked framing not readable: 400), given the status and what was wrong ("JSON body larger than
// 4 MiB"). Routes without one answer {"detail"} like every other refusal.
using BodyRefusal = std::function<void(httplib::Response&, int status, const std::string& what)>;

struct RouteEntry {
  std::string method;
  std::string pattern;  // as matched (a regular expression)
  std::string path;     // as shown, with {name} for each parameter
  RouteDoc doc;
  BodyRefusal body_refusal = {};
};

// A route taking an upload gets the form, read from the body as it arrived.
using UploadHandler = std::function<void(const httplib::Request&, const UploadForm&, httplib::Response&)>;

class RouteTable {
 public:
  explicit RouteTable(httplib::Server& http) : http_(http) {}

  // Where the files of uploads are written while their requests last (on the file system they are stored on).
  void set_upload_folder(std::filesystem::path folder) { upload_folder_ = std::move(folder); }

  void get(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler);
  void post(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler);
  void put(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler);
  void patch(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler);
  void del(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler);
  // A POST route taking a form (its doc's body says "multipart"); the parts named in `file_fields` are written to
  // files, never held in memory. The only way to register such a route: the library would read a form whole.
  void upload(const std::string& pattern, RouteDoc doc, std::vector<std::string> file_fields, UploadHandler handler);

  // In registration order (the order the server tries them in).
  const std::vector<RouteEntry>& entries() const { return entries_; }
  // The route the server would take for this method (HEAD as GET) and path, or null when it answers 404.
  const RouteEntry* find(const std::string& method, const std::string& path) const;
  // Gives the route registered as `method pattern` its own answer for refused bodies.
  void set_body_refusal(const std::string& method, const std::string& pattern, BodyRefusal answer);

 private:
  void add(const char* method, const std::string& pattern, RouteDoc doc);
  httplib::Server& http_;
  std::filesystem::path upload_folder_ = std::filesystem::temp_directory_path();
  std::vector<RouteEntry> entries_;
  std::vector<std::regex> matchers_;  // one per entry, as the server matches them
};

// Whether the route takes a file upload (multipart) rather than JSON.
bool takes_upload(const RouteEntry& route);

// The shown path of a pattern: each capture group replaced by {name}, in order. Throws std::logic_error when the
// names do not match the groups one to one.
std::string display_path(const std::string& pattern, const std::vector<std::pair<std::string, std::string>>& names);

// The /docs page: one self-contained HTML document (no outside assets) listing every entry.
std::string render_route_docs(const std::vector<RouteEntry>& entries, const std::string& version);

}  // namespace qm
