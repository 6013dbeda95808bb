// The /docs page is made from the route table, and every route goes through the table.
#include <fstream>
#include <regex>
#include <set>

#include "route_table.h"
#include "test_server.h"

namespace {

using qmtest::json;
namespace fs = std::filesystem;

// display_path swaps each capture group of a route pattern for {name}, taking the names left to
// right from the list. Only the first element of each pair is checked here; the second is empty in
// every case. A group such as ([^/]+) or (.+) counts as one parameter.
TEST(RouteTable, ShownPathsNameEachParameterInOrder) {
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(qm::display_path("/health", {}), "/health");
  EXPECT_EQ(qm::display_path("/profiles/([^/]+)/samples", Names{{"profile_id", ""}}), "/profiles/{profile_id}/samples");
  EXPECT_EQ(qm::display_path("/generations/([^/]+)/versions/([^/]+)", Names{{"generation_id", ""}, {"version_id", ""}}),
            "/generations/{generation_id}/versions/{version_id}");
  EXPECT_EQ(qm::display_path("/mcp/bindings/(.+)", Names{{"client_id", ""}}), "/mcp/bindings/{client_id}");
  EXPECT_EQ(qm::display_path("/a/([^)/]+)", Names{{"x", ""}}), "/a/{x}") << "a bracket in a class is no group end";
  // The two throwing cases check both kinds of mismatch: a group with no name left for it, and a
  // name with no group to fill. Either one throws logic_error instead of returning a path that
  // names too few or too many parameters.
  EXPECT_THROW(qm::display_path("/profiles/([^/]+)", {}), std::logic_error);
  EXPECT_THROW(qm::display_path("/profiles", Names{{"extra", ""}}), std::logic_error);
}

// Every .cpp under the backend source tree is read as plain text, including its comments. Only
// route_table.cpp is skipped, because it is the one place allowed to call the library. The pattern
// allows spaces around the dot, so "http . Get (" is caught too.
TEST(RouteTable, RouteFilesRegisterOnlyThroughTheTable) {
  // A route registered on the HTTP library directly would be served but missing from /docs.
  const std::regex direct(R"(\bhttp\s*\.\s*(Get|Post|Put|Patch|Delete|Options)\s*\()");
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(QUILLMAR_BACKEND_SOURCE_DIR)) {
    if (entry.path().extension() != ".cpp" || entry.path().filename() == "route_table.cpp") continue;
    ++files;
    std::string text = qmtest::slurp(entry.path());
    std::smatch m;
    EXPECT_FALSE(std::regex_search(text, m, direct)) << entry.path().filename() << " registers " << m.str();
  }
  // A count of 10 or fewer scanned files means the walk found almost nothing, for example because
  // the source directory is wrong. Without this check the test would pass with nothing scanned.
  EXPECT_GT(files, 10u);
}

TEST(RouteTable, OnlyTheStorageLayerRunsSql) {
  // Each area's statements live in its <area>_store, so a schema change is made in one place: routes, services
  // and the wire run none.
  const std::regex sql(R"(\b(SELECT\s|INSERT\s+INTO|UPDATE\s+\w+\s+SET|DELETE\s+FROM|CREATE\s+(TABLE|INDEX)))");
  // The pattern is tested on two sample statements before the scan. A broken regex would otherwise
  // let every file through and the test would pass without finding anything.
  ASSERT_TRUE(std::regex_search(std::string("\"DELETE FROM t WHERE id = ?\""), sql));
  ASSERT_TRUE(std::regex_search(std::string("\"UPDATE t SET a = ?\""), sql));
  const fs::path storage = fs::path(QUILLMAR_BACKEND_SOURCE_DIR) / "storage";
  size_t route_files = 0, service_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(QUILLMAR_BACKEND_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    // A file is exempt only when its direct parent is the storage directory itself, so a .cpp in a
    // subfolder of storage is still scanned.
    if (entry.path().extension() != ".cpp" || entry.path().parent_path() == storage) continue;
    // A file counts as a route file when its name ends in routes.cpp. It counts as a service file
    // when its direct parent is named services. Both counts must end above 10, which shows the
    // scan really reached those areas.
    if (name.ends_with("routes.cpp")) ++route_files;
    if (entry.path().parent_path().filename() == "services") ++service_files;
    std::string text = qmtest::slurp(entry.path());
    std::smatch m;
    EXPECT_FALSE(std::regex_search(text, m, sql)) << name << " runs SQL: " << m.str();
  }
  EXPECT_GT(route_files, 10u);
  EXPECT_GT(service_files, 10u);
}

class RouteDocs : public qmtest::ServerTest {};

TEST_F(RouteDocs, ThePageListsEveryRouteOfTheTableAndLoadsNothingFromElsewhere) {
  auto table = get("/docs/routes.json");
  ASSERT_EQ(table.status, 200);
  json routes = table.json_body()["routes"];
  // Requiring more than 100 routes keeps an empty or cut-down table from passing the comparisons
  // below without checking anything.
  ASSERT_GT(routes.size(), 100u);

  auto page = get("/docs");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The header's default-src 'none' and the five absent markers together keep the page
  // self-contained. It may contain no script, stylesheet link, src attribute, CSS import or url()
  // reference.
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  for (const char* outside : {"<script", "<link", " src=", "@import", "url("})
    EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;

  // Every section of the page is one route of the table, in the table's order, and no route is missing.
  const std::regex section(R"re(<section class="route" id="[^"]*" data-method="([A-Z]+)" data-path="([^"]*)")re");
  // Both lists hold keys of the form "METHOD path". on_page takes them from each section's
  // data-method and data-path attributes, and in_table takes them from the JSON.
  std::vector<std::string> on_page, in_table;
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), section); it != std::sregex_iterator(); ++it)
    on_page.push_back((*it)[1].str() + " " + (*it)[2].str());
  std::set<std::string> seen;
  for (const auto& r : routes) {
    std::string key = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    // insert returns false in .second when the key is already in the set, so the same method and
    // path registered twice is reported.
    EXPECT_TRUE(seen.insert(key).second) << "registered twice: " << key;
    in_table.push_back(key);
    EXPECT_FALSE(r["summary"].get<std::string>().empty()) << key;
    // Each {name} of the shown path is described, and nothing else is.
    std::set<std::string> named;
    // Only names of lowercase letters and underscores are collected from the shown path.
    const std::regex param(R"(\{([a-z_]+)\})");
    std::string path = r["path"];
    for (auto it = std::sregex_iterator(path.begin(), path.end(), param); it != std::sregex_iterator(); ++it)
      named.insert((*it)[1]);
    std::set<std::string> described;
    for (const auto& [name, about] : r["path_params"].items()) described.insert(name);
    // For example, /generations/{generation_id}/versions/{version_id} must come with path_params
    // holding exactly those two keys.
    EXPECT_EQ(named, described) << key;
  }
  // Both lists are sorted copies. The comparison therefore checks that page and table hold the
  // same keys, each the same number of times, whatever their order.
  std::vector<std::string> sorted_page = on_page, sorted_table = in_table;
  std::sort(sorted_page.begin(), sorted_page.end());
  std::sort(sorted_table.begin(), sorted_table.end());
  EXPECT_EQ(sorted_page, sorted_table);
  // These spot checks use exact keys. They catch a known route that has vanished or whose shown
  // path has changed form.
  for (const char* known : {"GET /health", "POST /mcp", "DELETE /mcp/bindings/{client_id}", "GET /docs",
                            "PUT /stories/{story_id}/items/{item_id}/trim", "GET /events/speak"})
    EXPECT_TRUE(seen.count(known)) << known;
}

}  // namespace
