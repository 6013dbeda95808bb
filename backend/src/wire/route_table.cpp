/*
 * Keeps the registry of routes: each register call records the method, the regex pattern, a shown
 * path and the doc, then hands the handler to the HTTP library, so the table and the library get
 * the same routes in the same order. entries_ and matchers_ are parallel, with one compiled regex
 * per entry at the same index, which find() walks in order. set_body_refusal() works only after
 * its route is registered. render_route_docs() turns the entries into the /docs page, grouped by
 * each path's first segment.
 */
#include "route_table.h"

#include <map>
#include <stdexcept>

namespace qm {

// Copies the pattern, dropping the backslash of each escape, and replaces each parenthesised
// group, with any groups nested in it, by the next name: /voices/([^/]+)/clips\.zip with the name
// id gives /voices/{id}/clips.zip.
std::string display_path(const std::string& pattern, const std::vector<std::pair<std::string, std::string>>& names) {
  std::string out;
  size_t group = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += pattern[++i];
      continue;
    }
    if (c != '(') {
      out += c;
      continue;
    }
    // Skip to the group's end; brackets inside a character class do not count.
    int depth = 0;
    bool in_class = false;
    for (; i < pattern.size(); ++i) {
      char d = pattern[i];
      if (d == '\\') {
        ++i;
      } else if (in_class) {
        in_class = d != ']';
      } else if (d == '[') {
        in_class = true;
      } else if (d == '(') {
        ++depth;
      } else if (d == ')' && --depth == 0) {
        break;
      }
    }
    // A group without a name, or a name left over at the end, stops start-up with a logic_error.
    if (group >= names.size()) throw std::logic_error("route " + pattern + ": a path parameter has no name");
    out += "{" + names[group++].first + "}";
  }
  if (group != names.size()) throw std::logic_error("route " + pattern + ": more parameter names than groups");
  return out;
}

void RouteTable::add(const char* method, const std::string& pattern, RouteDoc doc) {
  // display_path runs before anything is stored, so a name mismatch throws while entries_ and
  // matchers_ still have the same length.
  if (doc.summary.empty()) throw std::logic_error(std::string(method) + " " + pattern + " has no summary");
  std::string path = display_path(pattern, doc.path);
  entries_.push_back({method, pattern, std::move(path), std::move(doc)});
  matchers_.emplace_back(pattern);
}

const RouteEntry* RouteTable::find(const std::string& method, const std::string& path) const {
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  // The first entry in registration order whose method matches and whose regex matches the whole
  // path wins, so a path two patterns match goes to the earlier one.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].method == wanted && std::regex_match(path, matchers_[i])) return &entries_[i];
  return nullptr;
}

void RouteTable::set_body_refusal(const std::string& method, const std::string& pattern, BodyRefusal answer) {
  // The pattern is compared as text, not matched, so it must be written exactly as it was
  // registered.
  for (auto& entry : entries_)
    if (entry.method == method && entry.pattern == pattern) {
      entry.body_refusal = std::move(answer);
      return;
    }
  throw std::logic_error(method + " " + pattern + " is not a route");
}

// A prefix test: rfind from position 0 finds "multipart" only at the very start, so
// "multipart/form-data" counts and a body that mentions it later does not.
bool takes_upload(const RouteEntry& route) { return route.doc.body.rfind("multipart", 0) == 0; }

void RouteTable::get(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler) {
  add("GET", pattern, std::move(doc));
  http_.Get(pattern, std::move(handler));
}
void RouteTable::post(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler) {
  add("POST", pattern, std::move(doc));
  // Checked through the entry add() just stored; a multipart POST has to go through upload()
  // instead.
  if (takes_upload(entries_.back()))
    throw std::logic_error("POST " + pattern + " takes uploads: register it with upload()");
  http_.Post(pattern, std::move(handler));
}
void RouteTable::upload(const std::string& pattern, RouteDoc doc, std::vector<std::string> file_fields,
                        UploadHandler handler) {
  add("POST", pattern, std::move(doc));
  if (!takes_upload(entries_.back())) throw std::logic_error("POST " + pattern + " says it takes no upload");
  // The lambda keeps this and reads upload_folder_ on each request, so the folder used is the one
  // set when the request runs. The handler runs only when read_upload returns a form.
  http_.Post(pattern, [this, fields = std::move(file_fields), handler = std::move(handler)](
                          const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
    // The body is read by the wire layer (read_upload), not through the library's reader.
    if (auto form = read_upload(req, res, fields, upload_folder_)) handler(req, *form, res);
  });
}
void RouteTable::put(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler) {
  add("PUT", pattern, std::move(doc));
  http_.Put(pattern, std::move(handler));
}
void RouteTable::patch(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler) {
  add("PATCH", pattern, std::move(doc));
  http_.Patch(pattern, std::move(handler));
}
void RouteTable::del(const std::string& pattern, RouteDoc doc, httplib::Server::Handler handler) {
  add("DELETE", pattern, std::move(doc));
  http_.Delete(pattern, std::move(handler));
}

namespace {

// Escapes what matters in text and in double-quoted attributes, the only kind the page writes.
std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "/voices/{id}" gives "voices" (the next '/' is at 7, so 6 characters from 1), and "/health"
// gives "health".
std::string area_of(const std::string& path) {
  size_t end = path.find('/', 1);
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// GET /voices/{id} gives "GET--voices--id-", since every character that is not a letter or digit
// becomes '-'.
std::string anchor_of(const RouteEntry& e) {
  std::string out = e.method + "-";
  for (char c : e.path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

void render_params(std::string& html, const char* title,
                   const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return;
  html += "<h4>" + std::string(title) + "</h4><dl class=\"params\">";
  for (const auto& [name, about] : params)
    html += "<dt><code>" + escape(name) + "</code></dt><dd>" + escape(about) + "</dd>";
  html += "</dl>";
}

// The .GET to .DELETE rules match because render_route_docs writes the method itself as a class of
// its badge.
constexpr const char* kStyle = R"(
body{font:15px/1.5 system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
header{background:#1d2330;color:#fff;padding:20px 32px}header h1{margin:0;font-size:22px}
header p{margin:4px 0 0;color:#c5cad6}main{display:flex;gap:32px;padding:24px 32px;align-items:flex-start}
nav{position:sticky;top:16px;min-width:200px;font-size:14px}nav a{display:block;color:#3451b2;text-decoration:none;padding:2px 0}
.routes{flex:1;max-width:960px}h2{margin:28px 0 8px;font-size:18px;border-bottom:1px solid #d8dce4;padding-bottom:4px}
.route{background:#fff;border:1px solid #e1e4ea;border-radius:6px;padding:12px 16px;margin:10px 0}
.route h3{margin:0;font-size:15px;display:flex;gap:10px;align-items:center}
.method{display:inline-block;min-width:58px;text-align:center;border-radius:4px;font:600 12px/22px monospace;color:#fff}
.GET{background:#2f7d4f}.POST{background:#3451b2}.PUT{background:#8a5a00}.PATCH{background:#6b4fb2}.DELETE{background:#b23434}
code{font:13px monospace;background:#eef0f4;padding:1px 4px;border-radius:3px}h3 code{background:none;font-size:14px}
h4{margin:10px 0 2px;font-size:13px;color:#5b6475;text-transform:uppercase;letter-spacing:.04em}
dl.params{margin:0;display:grid;grid-template-columns:max-content 1fr;gap:2px 12px}dd{margin:0}
ul.answers{margin:0;padding-left:18px}p.summary{margin:6px 0 0}
)";

}  // namespace

std::string render_route_docs(const std::vector<RouteEntry>& entries, const std::string& version) {
  // Areas in the order their first route was registered; routes of an area in registration order.
  std::vector<std::string> areas;
  // by_area only groups the routes, while the order shown comes from areas, filled the first time
  // each area is seen.
  std::map<std::string, std::vector<const RouteEntry*>> by_area;
  for (const auto& e : entries) {
    std::string area = area_of(e.path);
    if (!by_area.count(area)) areas.push_back(area);
    by_area[area].push_back(&e);
  }
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Quillmar backend API</title><style>" +
      std::string(kStyle) + "</style></head><body><header><h1>Quillmar backend API</h1><p>Version " + escape(version) +
      " &middot; " + std::to_string(entries.size()) +
      " routes &middot; JSON bodies unless noted; errors answer {\"detail\": ...} with their "
      "status.</p></header><main><nav>";
  for (const auto& area : areas) html += "<a href=\"#area-" + escape(area) + "\">/" + escape(area) + "</a>";
  html += "</nav><div class=\"routes\">";
  for (const auto& area : areas) {
    html += "<h2 id=\"area-" + escape(area) + "\">/" + escape(area) + "</h2>";
    for (const RouteEntry* e : by_area[area]) {
      // The method is written unescaped, and it always comes from the literals the registering
      // methods pass to add().
      html += "<section class=\"route\" id=\"" + escape(anchor_of(*e)) + "\" data-method=\"" + e->method +
              "\" data-path=\"" + escape(e->path) + "\"><h3><span class=\"method " + e->method + "\">" + e->method +
              "</span><code>" + escape(e->path) + "</code></h3><p class=\"summary\">" + escape(e->doc.summary) + "</p>";
      render_params(html, "Path parameters", e->doc.path);
      render_params(html, "Query parameters", e->doc.query);
      if (!e->doc.body.empty()) html += "<h4>Body</h4><p>" + escape(e->doc.body) + "</p>";
      if (!e->doc.answers.empty()) {
        html += "<h4>Answers</h4><ul class=\"answers\">";
        for (const auto& a : e->doc.answers) html += "<li>" + escape(a) + "</li>";
        html += "</ul>";
      }
      html += "</section>";
    }
  }
  html += "</div></main></body></html>\n";
  return html;
}

}  // namespace qm
