#include "server_context.h"


namespace qm {

ServerContext::ServerContext(ServerConfig cfg) : config(std::move(cfg)) {
  data_dir = config.data_dir;
  models_folder = std::make_shared<ModelsFolder>(config.models_dir.empty() ? data_dir / "models" : config.models_dir);
  fs::create_directories(data_dir);
  for (const char* sub : {"profiles", "generations", "captures", "cache"}) fs::create_directories(data_dir / sub);
  routes.set_upload_folder(data_dir);
  db.open(data_dir / "quillmar.db");
  db.set_write_listener([this](const std::set<std::string>& tables) { changes.note_tables(tables); });
}

ServerContext::~ServerContext() {
  // The feed goes before the database; a late write must not reach it.
  db.set_write_listener(nullptr);
}

void ServerContext::on_shutdown(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  shutdown_hooks.push_back(std::move(hook));
}

void ServerContext::request_shutdown() {
  if (stopping.exchange(true)) return;
  http.stop();
  chores.notify();  // a stop that raced the listener's start did nothing: the chore thread asks again
}

void ServerContext::request_trim() {
  trim_pending = true;
  chores.notify();
}

}  // namespace qm
