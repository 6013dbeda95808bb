// The process-wide command table. Subsystems fill it before the application is built; afterwards it is only
// read, but a lock keeps late registrations (tests) safe.
#include "app/commands.h"

#include <map>
#include <mutex>

namespace quillmar::app {
namespace {

struct Table {
  std::mutex mu;
  // Node-based map: a pointer handed out by find_command stays valid while other names are added.
  std::map<std::string, CommandSpec> specs;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void register_command(CommandSpec spec) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto name = spec.name;
  t.specs.insert_or_assign(std::move(name), std::move(spec));
}

const CommandSpec* find_command(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.specs.find(name);
  return it == t.specs.end() ? nullptr : &it->second;
}

std::vector<std::string> command_names() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> names;
  for (const auto& [name, spec] : t.specs) names.push_back(name);
  return names;
}

}  // namespace quillmar::app
