#pragma once
// The loopback HTTP(S) server of helpers/http_fixture_server.py, started for one test: files of
// its own folder, redirects, slow and silent answers, and a log of every request it was sent.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"

namespace quorvel::testing {

class HttpFixtureServer {
 public:
  // certificate and key: serve HTTPS with them; empty: plain HTTP.
  explicit HttpFixtureServer(const std::string& certificate = "", const std::string& key = "") {
    char pattern[] = "/tmp/quorvel-http-fixture-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(folder_ / "root");
    platform::ChildProcessOptions options;
    options.program = platform::SearchProgramInPath("python3");
    options.arguments = {std::string(QUORVEL_SOURCE_DIR) + "/tests/platform/helpers/http_fixture_server.py", "--root",
                         (folder_ / "root").string(), "--log", (folder_ / "requests.log").string()};
    if (!certificate.empty()) options.arguments.insert(options.arguments.end(), {"--cert", certificate, "--key", key});
    options.output = platform::StreamMode::Pipe;
    if (server_.Start(options) != 0) return;
    std::string digits;
    char c;
    while (::read(server_.Output().Get(), &c, 1) == 1 && c != '\n') digits += c;
    port_ = digits.empty() ? -1 : std::stoi(digits);
  }
  ~HttpFixtureServer() {
    server_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  int Port() const { return port_; }
  // "http://127.0.0.1:port" + path (https when serving TLS).
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream(folder_ / "root" / name, std::ios::binary) << content;
  }
  // Every request so far, one line each.
  std::string Requests() const {
    std::ifstream in(folder_ / "requests.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path folder_;
  platform::ChildProcess server_;
  int port_ = -1;
};

}  // namespace quorvel::testing
