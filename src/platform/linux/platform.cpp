#include "platform/linux/platform.h"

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
  return p;
}

}  // namespace quillmar::platform::linux_impl
