#include "platform/linux/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::platform::linux_impl {

PlatformPtr make_platform() {
  auto p = std::make_shared<Platform>();
  p->key_listener = start_key_listener;
  p->focus = make_focus_system();
  p->clipboard = make_clipboard_system();
  p->primary = make_primary_selection();
  p->input = make_input_synth();
  p->audio = make_audio_host();
  p->processes = make_proc_process_table();
  p->spawn = spawn_process;
  p->run = run_process;
  p->port_accepts = tcp_port_accepts;
  p->http = make_http_client();
  p->https_fetcher = [](const std::string& ca_file) { return https::make_https_fetcher(ca_file); };
  p->text = make_text_service();
  p->find_program = find_program;
  return p;
}

Result<std::filesystem::path> find_program(const std::filesystem::path& dir, const std::string& name) {
  auto path = dir / name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error{path.string() + ": " + std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return Error{path.string() + ": not a regular file"};
  if (::access(path.c_str(), X_OK) != 0) return Error{path.string() + ": " + std::strerror(errno)};
  return path;
}

}  // namespace quillmar::platform::linux_impl
