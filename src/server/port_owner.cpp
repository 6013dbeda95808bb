// Who holds a port, whether it answers like our backend, and ending an orphan of ours.
#include <signal.h>

#include <algorithm>
#include <thread>

#include "platform/http.h"
#include "server/supervisor.h"

namespace quillmar::server {

namespace {

// ASCII lower-casing is enough: the product word is ASCII, and other bytes never match it either way.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

std::optional<std::uint32_t> is_port_owned_by_server(platform::ProcessTable& table, std::uint16_t port) {
  for (auto pid : table.listening_pids(port)) {
    auto name = table.executable_name(pid);
    if (name && ascii_lower(*name).find("quillmar") != std::string::npos) return pid;
  }
  return std::nullopt;
}

bool is_health_response(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto status = body.find("status");
  auto model_loaded = body.find("model_loaded");
  auto gpu_available = body.find("gpu_available");
  if (status == body.end() || model_loaded == body.end() || gpu_available == body.end()) return false;
  return status->is_string() && status->get<std::string>() == "healthy" && model_loaded->is_boolean() &&
         gpu_available->is_boolean();
}

bool probe_server_health(http::Client& client, std::uint16_t port, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.timeout = timeout;
  auto reply = client.send(request);
  if (!reply) return false;
  if (reply->status < 200 || reply->status > 299) return false;
  auto body = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return false;
  return is_health_response(body);
}

void end_process_tree(platform::ProcessTable& table, std::uint32_t pid, std::chrono::milliseconds grace) {
  // Collected before the first signal: once a parent is gone its children are re-parented and can no longer be
  // found through it.
  std::vector<std::uint32_t> tree{pid};
  for (auto child : table.descendants(pid)) tree.push_back(child);
  for (auto p : tree) table.send_signal(p, SIGTERM);

  auto any_alive = [&] {
    return std::any_of(tree.begin(), tree.end(), [&](std::uint32_t p) { return table.is_alive(p); });
  };
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (any_alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto p : tree)
    if (table.is_alive(p)) table.send_signal(p, SIGKILL);
}

}  // namespace quillmar::server
