// Real services behind `qel run` with @upstream, end to end on loopback: nginx
// serving a file over HTTP to curl, Redis to redis-cli, OpenSSL's TLS server
// to its client (the handshake passes through untouched), and nginx's stream
// module reading the PROXY header that @upstream_proxy puts first. Each case
// starts its service itself, in a temporary folder, as the current user, on a
// port of its own, then qel in front of it; both are ended by PID with the
// case. A case whose tool is not installed is skipped, naming it (scripts/setup
// test installs them all).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Accepts everyone but 127.0.0.2.
const std::string kGate =
    "listener office(conn) { if conn.ip in '127.0.0.2' then drop else accept end }\n";

bool isListening(std::string_view line) { return line.starts_with("QE Backend listening on :"); }

// A temporary folder of a case's own: configurations, data and logs.
class Folder {
 public:
  Folder() : anchor_("", ".folder") {}
  std::string path(const std::string& name) const {
    return std::filesystem::path(anchor_.path()).parent_path() / name;
  }
  std::string write(const std::string& name, const std::string& contents) const {
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  TempFile anchor_;
};

// Waits until 127.0.0.1:port accepts a connection (the service is up).
bool waitForPort(int port) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectLoopback(port, 1s);
    if (fd >= 0) {
      CloseWithReset(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until nginx has written its PID file, which it does once its
// listening sockets are open. (Not a connection: nginx behind a PROXY header
// would log a connection that brought none.)
bool waitForNginx(const Folder& folder) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (folder.read("nginx.pid").find('\n') != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until `file` in `folder` holds at least one line; its text.
std::string waitForLog(const Folder& folder, const std::string& file) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = folder.read(file);
    if (text.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

// `qel run` relaying to 127.0.0.1:upstreamPort, with `directives` added.
struct Gate {
  int port = FreeLoopbackPort();
  std::unique_ptr<TempFile> script;
  std::unique_ptr<ServerProcess> server;

  Gate(int upstreamPort, const std::string& directives = "") {
    script = std::make_unique<TempFile>("@listen " + std::to_string(port) +
                                        "\n@upstream '127.0.0.1:" + std::to_string(upstreamPort) +
                                        "'\n" + directives + kGate);
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{QEL_BINARY, "run", script->path()});
  }
  bool up() { return server->waitForLine(isListening, kWait).has_value(); }
  // Waits for the console line of a connection from `peer` with `word`
  // (ACCEPT or DROP); a peer ending in ':' stands for any port of its address.
  bool saw(const std::string& word, const std::string& peer) {
    const std::string line = "[" + word + "] Connection from " + peer;
    const bool anyPort = peer.ends_with(':');
    return server
        ->waitForLine([&](std::string_view l) { return anyPort ? l.starts_with(line) : l == line; },
                      kWait)
        .has_value();
  }
};

// nginx in the foreground as one process (no master: it stays the current
// user, and its PID is the one to end), every file it writes in `folder`.
std::vector<std::string> nginxCommand(const std::string& nginx, const Folder& folder,
                                      const std::string& blocks, bool stream) {
  std::string conf;
  if (stream && std::filesystem::exists("/usr/lib/nginx/modules/ngx_stream_module.so")) {
    conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
  }
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + folder.path("nginx.pid") +
          ";\nerror_log " + folder.path("error.log") +
          " warn;\nevents { worker_connections 64; }\n" + blocks;
  return {nginx,
          "-p",
          folder.path(""),
          "-e",
          folder.path("error.log"),
          "-c",
          folder.write("nginx.conf", conf)};
}

// The sha256 of a file, in hex, from coreutils' sha256sum.
std::string sha256(const std::string& file) {
  const ProcessResult r = runProcess({findProgram("sha256sum"), file});
  return r.exitStatus == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
}

// ---- Services ------------------------------------------------------------------

// A 64 MiB file served by nginx over HTTP and fetched with curl through qel
// arrives whole.
TEST(Forward, HttpFileFromNginx) {
  const std::string nginx = findProgram("nginx"), curl = findProgram("curl");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup test installs it)";
  if (curl.empty()) GTEST_SKIP() << "curl is not installed (scripts/setup test installs it)";
  Folder folder;
  std::filesystem::create_directory(folder.path("www"));
  {
    std::string data(64u << 20, '\0');
    std::uint64_t x = 0x2545f4914f6cdd1du;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    folder.write("www/big.bin", data);
  }
  const int port = FreeLoopbackPort();
  const std::string f = folder.path("");
  ServerProcess service(
      nginxCommand(nginx, folder,
                   "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                   "  client_body_temp_path " +
                       f + "body;\n  proxy_temp_path " + f +
                       "proxy;\n"
                       "  fastcgi_temp_path " +
                       f + "fastcgi;\n  uwsgi_temp_path " + f +
                       "uwsgi;\n"
                       "  scgi_temp_path " +
                       f +
                       "scgi;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) + ";\n    root " + f + "www;\n  }\n}\n",
                   false));
  ASSERT_TRUE(waitForNginx(folder)) << service.err() << folder.read("error.log");
  Gate gate(port);
  ASSERT_TRUE(gate.up()) << gate.server->err();

  const ProcessResult fetched =
      runProcess({curl, "-sS", "--max-time", "20", "-o", folder.path("fetched.bin"),
                  "http://127.0.0.1:" + std::to_string(gate.port) + "/big.bin"},
                 "", 25s);
  ASSERT_EQ(fetched.exitStatus, 0) << fetched.err;
  EXPECT_EQ(std::filesystem::file_size(folder.path("fetched.bin")), 64u << 20);
  EXPECT_EQ(sha256(folder.path("fetched.bin")), sha256(folder.path("www/big.bin")));
  EXPECT_TRUE(gate.saw("ACCEPT", "127.0.0.1:")) << gate.server->out();
}

// redis-cli through qel: a value set is read back, and a pipelined batch of a
// thousand commands is answered in full.
TEST(Forward, RedisCommandsAndPipeline) {
  const std::string redis = findProgram("redis-server"), cli = findProgram("redis-cli");
  if (redis.empty())
    GTEST_SKIP() << "redis-server is not installed (scripts/setup test installs it)";
  if (cli.empty()) GTEST_SKIP() << "redis-cli is not installed (scripts/setup test installs it)";
  Folder folder;
  const int port = FreeLoopbackPort();
  ServerProcess service({redis, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--dir", folder.path(""), "--daemonize", "no"});
  ASSERT_TRUE(waitForPort(port)) << service.out();
  Gate gate(port);
  ASSERT_TRUE(gate.up()) << gate.server->err();

  const std::vector<std::string> to = {cli, "-h", "127.0.0.1", "-p", std::to_string(gate.port)};
  // What redis-cli printed, or why it failed.
  auto ask = [&](std::vector<std::string> command, const std::string& input = "") {
    command.insert(command.begin(), to.begin(), to.end());
    const ProcessResult r = runProcess(command, input, 20s);
    return r.exitStatus == 0 ? r.out
                             : "exit " + std::to_string(r.exitStatus) + ": " + r.out + r.err;
  };
  EXPECT_EQ(ask({"SET", "gate", "through qel"}), "OK\n");
  EXPECT_EQ(ask({"GET", "gate"}), "through qel\n");

  std::string batch;
  for (int i = 0; i < 1000; ++i) {
    batch += "SET key:" + std::to_string(i) + " value:" + std::to_string(i) + "\r\n";
  }
  const std::string piped = ask({"--pipe"}, batch);
  EXPECT_NE(piped.find("errors: 0, replies: 1000"), std::string::npos) << piped;
  EXPECT_EQ(ask({"GET", "key:999"}), "value:999\n");
  EXPECT_EQ(ask({"DBSIZE"}), "1001\n");
}

// OpenSSL's client completes a TLS handshake with its server through qel (the
// server's certificate verified) and a line goes through: the server sends it
// back reversed (s_server -rev), and closes at "CLOSE".
TEST(Forward, TlsPassesUntouched) {
  const std::string openssl = findProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed (scripts/setup test installs it)";
  Folder folder;
  const ProcessResult made =
      runProcess({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", folder.path("key.pem"),
                  "-out", folder.path("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const int port = FreeLoopbackPort();
  ServerProcess service({openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                         "-cert", folder.path("cert.pem"), "-key", folder.path("key.pem"), "-rev"});
  ASSERT_TRUE(service.waitForLine([](std::string_view l) { return l == "ACCEPT"; }, kWait))
      << service.err();
  Gate gate(port);
  ASSERT_TRUE(gate.up()) << gate.server->err();

  const ProcessResult client =
      runProcess({openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(gate.port),
                  "-brief", "-ign_eof", "-CAfile", folder.path("cert.pem"), "-verify_return_error",
                  "-servername", "localhost", "-verify_hostname", "localhost"},
                 "hello through the gate\nCLOSE\n", 20s);
  EXPECT_EQ(client.exitStatus, 0) << client.err;
  EXPECT_NE(client.err.find("CONNECTION ESTABLISHED"), std::string::npos) << client.err;
  EXPECT_NE(client.err.find("Verification: OK"), std::string::npos) << client.err;
  EXPECT_EQ(client.out, "etag eht hguorht olleh\n") << client.err;
}

// ---- The PROXY header, and a drop -------------------------------------------------

// nginx's stream module behind qel, reading a PROXY header on its port and
// logging the client it names, one line per connection; it answers "served".
struct ProxiedNginx {
  Folder folder;
  int port = FreeLoopbackPort();
  std::unique_ptr<ServerProcess> service;

  explicit ProxiedNginx(const std::string& nginx) {
    service = std::make_unique<ServerProcess>(nginxCommand(
        nginx, folder,
        "stream {\n  log_format client '$proxy_protocol_addr';\n  access_log " +
            folder.path("access.log") + " client;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(port) + " proxy_protocol;\n    return \"served\\n\";\n  }\n}\n",
        true));
  }
};

// nginx with its stream module, or "" with why not.
std::string streamNginx(std::string& missing) {
  const std::string nginx = findProgram("nginx");
  if (nginx.empty()) {
    missing = "nginx is not installed (scripts/setup test installs it)";
  } else if (!std::filesystem::exists("/usr/lib/nginx/modules/ngx_stream_module.so") &&
             runProcess({nginx, "-V"}).err.find("--with-stream ") == std::string::npos) {
    missing = "nginx's stream module is not installed (libnginx-mod-stream)";
    return "";
  }
  return nginx;
}

bool hasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct HeaderCase {
  const char* name;
  const char* form;    // @upstream_proxy's value
  const char* source;  // the client's address, as nginx logs it
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class UpstreamProxy : public ::testing::TestWithParam<HeaderCase> {};

// The relayed stream begins with a PROXY header naming the client that
// connected to qel, over IPv4 or IPv6 alike.
TEST_P(UpstreamProxy, NamesTheClient) {
  const HeaderCase& c = GetParam();
  std::string missing;
  const std::string nginx = streamNginx(missing);
  if (nginx.empty()) GTEST_SKIP() << missing;
  if (std::string(c.source) == "::1" && !hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  ProxiedNginx service(nginx);
  ASSERT_TRUE(waitForNginx(service.folder))
      << service.service->err() << service.folder.read("error.log");
  Gate gate(service.port, std::string("@upstream_proxy ") + c.form + "\n");
  ASSERT_TRUE(gate.up()) << gate.server->err();

  const int fd = ConnectFrom(c.source, 0, gate.port);
  ASSERT_GE(fd, 0) << c.source;
  EXPECT_EQ(ReadToEnd(fd, 5s), "served\n");
  close(fd);
  const std::string log = waitForLog(service.folder, "access.log");
  EXPECT_EQ(log, std::string(c.source) + "\n") << service.folder.read("error.log");
}

INSTANTIATE_TEST_SUITE_P(Forms, UpstreamProxy,
                         ::testing::Values(HeaderCase{"V1Ipv4", "v1", "127.0.0.1"},
                                           HeaderCase{"V1Ipv6", "v1", "::1"},
                                           HeaderCase{"V2Ipv4", "v2", "127.0.0.1"},
                                           HeaderCase{"V2Ipv6", "v2", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dropped connection gets its console line and never reaches the upstream:
// nginx logs only the accepted client that came after it.
TEST(Forward, DroppedNeverReachesTheUpstream) {
  std::string missing;
  const std::string nginx = streamNginx(missing);
  if (nginx.empty()) GTEST_SKIP() << missing;
  ProxiedNginx service(nginx);
  ASSERT_TRUE(waitForNginx(service.folder)) << service.service->err();
  Gate gate(service.port, "@upstream_proxy v1\n");
  ASSERT_TRUE(gate.up()) << gate.server->err();

  const int dropped = ConnectFrom("127.0.0.2", 0, gate.port);
  ASSERT_GE(dropped, 0);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  getsockname(dropped, reinterpret_cast<sockaddr*>(&self), &len);
  EXPECT_EQ(ReadToEnd(dropped, 5s), "");
  close(dropped);
  EXPECT_TRUE(gate.saw("DROP", "127.0.0.2:" + std::to_string(ntohs(self.sin_port))))
      << gate.server->out();

  const int accepted = ConnectFrom("127.0.0.3", 0, gate.port);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(ReadToEnd(accepted, 5s), "served\n");
  close(accepted);
  EXPECT_EQ(waitForLog(service.folder, "access.log"), "127.0.0.3\n");
}

}  // namespace
}  // namespace qel::testing
