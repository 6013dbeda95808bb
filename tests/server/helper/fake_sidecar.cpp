// A stand-in for quillmar-server whose behaviour a test writes into "<data-dir>/script", one step a line:
//   out TEXT | err TEXT        a line on stdout / stderr
//   rawout HEX | rawerr HEX    raw bytes (no line end added)
//   sleep MS | exit CODE | hang | ignore-term
//   listen PORT                listen on 127.0.0.1:PORT (accepting nothing: a program that never answers)
//   listen-all PORT            the same on 0.0.0.0:PORT, as the backend does with network access
//   spawn-child                start a child (own output to /dev/null) that sleeps; its pid goes to
//                              "<data-dir>/grandchild-pid"
// Every start is recorded in "<data-dir>/launch-<pid>.json" (arguments, working directory, models variable).
// Run with "--version" it prints "./version-stdout" and "./version-stderr" of its working directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    write_all(1, read_file("version-stdout"));
    write_all(2, read_file("version-stderr"));
    return 0;
  }

  std::string data_dir;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--data-dir") data_dir = args[i + 1];
  if (data_dir.empty()) return 64;

  char cwd[4096] = {0};
  const char* models = std::getenv("QUILLMAR_MODELS_DIR");
  nlohmann::json record{{"args", args},
                        {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                        {"models_dir", models ? nlohmann::json(models) : nlohmann::json(nullptr)}};
  std::ofstream(data_dir + "/launch-" + std::to_string(::getpid()) + ".json") << record.dump();

  std::istringstream script(read_file(data_dir + "/script"));
  std::string line;
  while (std::getline(script, line)) {
    auto space = line.find(' ');
    std::string op = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (op == "out") {
      write_all(1, rest + "\n");
    } else if (op == "err") {
      write_all(2, rest + "\n");
    } else if (op == "rawout") {
      write_all(1, from_hex(rest));
    } else if (op == "rawerr") {
      write_all(2, from_hex(rest));
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (op == "exit") {
      return std::stoi(rest);
    } else if (op == "hang") {
      hang();
    } else if (op == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (op == "listen" || op == "listen-all") {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Like the backend: a port left in TIME_WAIT by an earlier server can be taken at once.
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(rest)));
      addr.sin_addr.s_addr = htonl(op == "listen" ? INADDR_LOOPBACK : INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return 65;
    } else if (op == "spawn-child") {
      pid_t child = ::fork();
      if (child == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        hang();
      }
      std::ofstream(data_dir + "/grandchild-pid") << child;
    }
  }
  return 0;
}
