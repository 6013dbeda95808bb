// quillmar-server: command line → ServerConfig → run_server.
#include <cstdlib>
#include <iostream>
#include <string>

#include "server.h"

namespace {

void usage() {
  std::cerr << "usage: quillmar-server [--data-dir DIR] [--port N] [--host 127.0.0.1|0.0.0.0] [--parent-pid PID] "
               "[--version]\n";
}

// The whole text must be consumed, so "80x" fails because used is 2 of 3 characters. std::stol
// throws for text that is not a number or is out of range for long, and that case also returns
// false. Leading whitespace is skipped by stol.
bool parse_int(const std::string& text, long& out) {
  try {
    size_t used = 0;
    out = std::stol(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qm::ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only arguments beginning with "--" are split at '=' into name and inline value, so
    // "--port=8080" and "--port 8080" both work.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Returns the inline value when present, otherwise consumes the next argv entry. A flag at the
    // end with no value exits with status 2.
    auto next = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) {
        std::cerr << "error: " << arg << " needs a value\n";
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--version") {
      std::cout << "quillmar-server " << qm::kServerVersion << std::endl;
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg == "--data-dir") {
      config.data_dir = next();
    } else if (arg == "--port") {
      long port = 0;
      // Port 0 passes the range check and is handed to run_server unchanged.
      if (!parse_int(next(), port) || port < 0 || port > 65535) {
        std::cerr << "error: --port needs a number from 0 to 65535\n";
        return 2;
      }
      config.port = static_cast<int>(port);
    } else if (arg == "--host") {
      // Only the two documented binds: anything else falls back to loopback.
      std::string host = next();
      config.host = host == "0.0.0.0" ? "0.0.0.0" : "127.0.0.1";
    } else if (arg == "--parent-pid") {
      long pid = 0;
      if (!parse_int(next(), pid) || pid <= 0) {
        std::cerr << "error: --parent-pid needs a process id\n";
        return 2;
      }
      config.parent_pid = pid;
    } else {
      std::cerr << "error: unknown argument " << arg << "\n";
      usage();
      return 2;
    }
  }
  // With no --data-dir, XDG_DATA_HOME/quillmar is used if that variable is set and non-empty.
  // Otherwise HOME/.local/share/quillmar is used, falling back to ./.local/share/quillmar when
  // HOME is unset.
  if (config.data_dir.empty()) {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg)
      config.data_dir = std::filesystem::path(xdg) / "quillmar";
    else
      config.data_dir = std::filesystem::path(home ? home : ".") / ".local/share/quillmar";
  }
  // QUILLMAR_MODELS_DIR sets models_dir when it is non-empty; there is no command-line flag for
  // it.
  if (const char* models = std::getenv("QUILLMAR_MODELS_DIR"); models && *models) config.models_dir = models;
  return qm::run_server(config);
}
