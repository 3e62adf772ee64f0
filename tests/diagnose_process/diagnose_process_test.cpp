// The real `zud-agent check` and `zud-agent status` against real brokers, proxies and name
// servers. Both read the fixed paths /etc/zud-agent/agent.json, /var/lib/zud-agent and
// /run/zud-agent, so every run has a private mount namespace with the test's own
// (scripts/with-agent-config.sh); the host's are never touched.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_transport/scripted_broker.hpp"
#include "support/dns.hpp"
#include "support/mosquitto.hpp"
#include "support/netns.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace zud::diagnose {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAgentId = "agent-1";
const std::string kSecret = "s3cret";

std::string AgentBinary() { return std::string(ZUD_BINARY_DIR) + "/zud-agent"; }
std::string Script() { return std::string(ZUD_SOURCE_DIR) + "/scripts/with-agent-config.sh"; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The line of a step ("[FAIL] TCP connection: ..."), by the step's name; "" when none.
std::string StepLine(const std::string& output, const std::string& name) {
  for (const auto& line : Lines(output)) {
    const auto at = line.find("] " + name + ": ");
    if (line.starts_with("[") && at != std::string::npos) return line;
  }
  return "";
}

// A host of the test's making: its configuration, spool directory and /run/zud-agent, and the
// service manager that `check` finds on its PATH (at first a systemd whose service is stopped).
class Host {
 public:
  Host() {
    std::filesystem::create_directory(dir / "spool");
    std::filesystem::create_directory(dir / "run");
    std::filesystem::create_directory(dir / "bin");
    Systemd("inactive");
  }

  // A fake systemctl that says the service is `state`, its main process `pid`.
  void Systemd(const std::string& state, pid_t pid = 0) {
    std::filesystem::remove(dir / "bin" / "rc-service");
    test::WriteFile(dir / "bin" / "systemctl",
                    "#!/bin/sh\n"
                    "case \"$1 $2\" in\n"
                    "  'is-active zud-agent') echo " +
                        state + "; [ " + state +
                        " = active ] ;;\n"
                        "  'show -p') echo " +
                        std::to_string(pid) +
                        " ;;\n"
                        "  *) exit 1 ;;\n"
                        "esac\n",
                    0755);
  }
  // Fake OpenRC programs (and no systemctl) that say the service is started or not.
  void OpenRC(bool started) {
    std::filesystem::remove(dir / "bin" / "systemctl");
    const std::string status = started ? "0" : "3";
    test::WriteFile(
        dir / "bin" / "rc-service",
        "#!/bin/sh\n[ \"$1 $2\" = 'zud-agent status' ] || exit 1\nexit " + status + "\n", 0755);
    test::WriteFile(dir / "bin" / "rc-update", "#!/bin/sh\nexit 0\n", 0755);
  }
  // No service manager at all.
  void NoManager() {
    for (const char* name : {"systemctl", "rc-service", "rc-update"}) {
      std::filesystem::remove(dir / "bin" / name);
    }
  }

  void Configure(const std::string& url, const std::string& secret = kSecret,
                 const std::string& pin = "") {
    std::string config = "{\n  \"url\": \"" + url + "\",\n  \"agent_id\": \"" + kAgentId +
                         "\",\n  \"secret\": \"" + secret + "\"";
    if (!pin.empty()) config += ",\n  \"cert_fingerprint\": \"" + pin + "\"";
    test::WriteFile(dir / "agent.json", config + "\n}\n", 0600);
  }

  // The command line for `zud-agent <args>` on this host. `prefix`: in front of everything
  // (a network namespace); `prelude`: shell commands run inside the private namespace first;
  // `env`: assignments for `env`.
  std::vector<std::string> Command(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {"LC_ALL=C"},
                                   const std::string& prelude = "",
                                   const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {Script(), "--state", (dir / "spool").string(), "--run",
                             (dir / "run").string(), (dir / "agent.json").string()});
    if (!prelude.empty()) argv.insert(argv.end(), {"sh", "-c", prelude + " && exec \"$@\"", "sh"});
    argv.push_back("env");
    // `check` finds the fake service manager alone: the host's own is never asked.
    if (!args.empty() && args.front() == "check") argv.push_back("PATH=" + (dir / "bin").string());
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(AgentBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  test::RunResult Run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {"LC_ALL=C"},
                      const std::string& prelude = "",
                      const std::vector<std::string>& prefix = {}) const {
    return test::RunCommand(Command(args, env, prelude, prefix), 60s);
  }

  test::TempDir dir;
};

// A broker that knows the agent (password kSecret) and gives it its topics.
test::MosquittoOptions AgentBroker() {
  test::MosquittoOptions o;
  o.users = {{kAgentId, kSecret}};
  return o;
}

// A listener whose accept queue is full: the kernel drops every further SYN, as a firewall that
// drops packets would.
class DroppingListener {
 public:
  DroppingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue (its length is the backlog plus one); the connections are never accepted.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(200ms);  // the handshakes complete in the kernel
  }
  ~DroppingListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// An HTTP server that answers every request with 404 and the given Date.
class DateServer {
 public:
  explicit DateServer(std::string date) : date_(std::move(date)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DateServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      const std::string answer =
          "HTTP/1.1 404 Not Found\r\nDate: " + date_ + "\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  std::string date_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Http(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// ---- check ----

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "private mount namespaces need root";
  }
  Host host;
};

// The real service on the host, connected: `zud-agent run` with the host's directories.
test::ChildProcess StartService(const Host& host) {
  test::ChildProcess agent(host.Command({"run"}), host.dir / "agent.out");
  test::WaitUntil([&] { return host.Run({"status"}).exitCode == 0; }, 30s);
  return agent;
}

TEST_F(Check, HealthyHostPassesEveryStep) {
  test::Mosquitto broker(AgentBroker());
  broker.Start();
  host.Configure(Http(broker.wsPort()));
  auto service = StartService(host);
  host.Systemd("active", service.pid());
  const auto t0 = Clock::now();
  auto r = host.Run({"check"});
  const auto took = Clock::now() - t0;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string port = std::to_string(broker.wsPort());
  EXPECT_EQ(StepLine(r.output, "Configuration"),
            "[ ok ] Configuration: /etc/zud-agent/agent.json (0600), server " +
                Http(broker.wsPort()) + ", agent agent-1");
  EXPECT_EQ(StepLine(r.output, "Proxy"), "[ ok ] Proxy: none: HTTP_PROXY is not set");
  EXPECT_EQ(StepLine(r.output, "Name lookup"),
            "[ ok ] Name lookup: 127.0.0.1 is an address: no lookup");
  EXPECT_TRUE(StepLine(r.output, "TCP connection")
                  .starts_with("[ ok ] TCP connection: 127.0.0.1:" + port + " connected in "))
      << r.output;
  EXPECT_EQ(StepLine(r.output, "TLS"), "[skip] TLS: the server address is http: no TLS");
  EXPECT_EQ(StepLine(r.output, "WebSocket"), "[ ok ] WebSocket: /mqtt upgraded (subprotocol mqtt)");
  // The service is connected: the login would throw it off the broker.
  EXPECT_EQ(StepLine(r.output, "MQTT login"),
            "[skip] MQTT login: the service is connected: a second login with its client id "
            "would end the service's connection (--login logs in all the same)");
  EXPECT_EQ(StepLine(r.output, "Subscription"), "[skip] Subscription: no login");
  const std::string serviceLine = StepLine(r.output, "Service");
  EXPECT_TRUE(serviceLine.starts_with("[ ok ] Service: running: process " +
                                      std::to_string(service.pid()) + ", for "))
      << r.output;
  EXPECT_TRUE(serviceLine.ends_with("s (systemd: active)")) << r.output;
  EXPECT_TRUE(StepLine(r.output, "Spool directory")
                  .starts_with("[ ok ] Spool directory: /var/lib/zud-agent is writable, "))
      << r.output;
  EXPECT_NE(StepLine(r.output, "Clock"), "") << r.output;
  std::printf(
      "[ figure ] check on a healthy host: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Asked for, the login and the subscription are made all the same.
  r = host.Run({"check", "--login"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(StepLine(r.output, "MQTT login"), "[ ok ] MQTT login: agent-1: accepted (code 0)");
  EXPECT_EQ(StepLine(r.output, "Subscription"),
            "[ ok ] Subscription: zud/a/agent-1/cmd granted (QoS 1)");
}

// One failing step each: the line that names it, with cause and advice, and exit status 1.
struct Failure {
  std::string name;
  std::string step;  // the step's name on the console
  // Sets the scene; returns the expected line (or its beginning when it ends in "*").
  std::function<std::string(Host&, std::vector<std::shared_ptr<void>>&,
                            std::vector<std::string>& env, std::string& prelude,
                            std::vector<std::string>& prefix)>
      setup;
};

template <class T, class... A>
T& Keep(std::vector<std::shared_ptr<void>>& keep, A&&... args) {
  auto p = std::make_shared<T>(std::forward<A>(args)...);
  T& ref = *p;
  keep.push_back(std::move(p));
  return ref;
}

// A broker with a wss listener that presents `leaf`; its server address.
std::string TlsBroker(std::vector<std::shared_ptr<void>>& keep, const test::Certificate& leaf) {
  auto& dir = Keep<test::TempDir>(keep);
  leaf.WriteFiles(dir / "srv.pem", dir / "srv.key");
  auto o = AgentBroker();
  o.wss = test::TlsFiles{dir / "srv.pem", dir / "srv.key"};
  auto& broker = Keep<test::Mosquitto>(keep, o);
  broker.Start();
  return "https://127.0.0.1:" + std::to_string(broker.wssPort());
}

const std::vector<Failure>& Failures() {
  static const std::vector<Failure> cases = {
      {"WrongName", "Name lookup",
       [](Host& h, auto& keep, auto&, std::string& prelude, auto& prefix) {
         auto& ns = Keep<test::NetNamespace>(keep);
         Keep<test::DnsResponder>(
             keep, test::DnsOptions{.records = {{"broker.zud.test", {ns.innerAddress()}}},
                                    .address = "127.0.0.1",
                                    .port = 53,
                                    .netns = ns.name()});
         h.Configure("http://nosuch.zud.test:8080");
         prelude = "rm -f /etc/resolv.conf && echo 'nameserver 127.0.0.1' > /etc/resolv.conf";
         prefix = ns.ExecPrefix();
         return std::string(
             "[FAIL] Name lookup: lookup nosuch.zud.test: no such host -> check the host name in "
             "the server address, /etc/hosts and the name servers of /etc/resolv.conf (asked "
             "directly, not through NSS modules such as systemd-resolved)");
       }},
      {"RefusedPort", "TCP connection",
       [](Host& h, auto&, auto&, auto&, auto&) {
         const auto port = test::FreePort();
         h.Configure(Http(port));
         return "[FAIL] TCP connection: 127.0.0.1:" + std::to_string(port) +
                ": connection refused -> nothing accepts connections on this port: check the port "
                "of the server address and that the server runs; a firewall may reject";
       }},
      {"DroppedPackets", "TCP connection",
       [](Host& h, auto& keep, auto&, auto&, auto&) {
         auto& drop = Keep<DroppingListener>(keep);
         h.Configure(Http(drop.port()));
         return "[FAIL] TCP connection: 127.0.0.1:" + std::to_string(drop.port()) +
                ": no answer within 5000 ms -> packets are dropped on the way (a firewall) or the "
                "host is down: check the firewalls between this host and the server";
       }},
      {"ProxyRefuses", "Proxy tunnel",
       [](Host& h, auto& keep, std::vector<std::string>& env, auto&, auto&) {
         auto& dir = Keep<test::TempDir>(keep);
         const auto port = test::FreePort();
         std::string conf = "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nTimeout 30\nBasicAuth someone secret\n";
         if (test::IsRoot()) conf += "User root\nGroup root\n";
         test::WriteFile(dir / "tinyproxy.conf", conf);
         Keep<test::ChildProcess>(
             keep,
             std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
             dir / "tinyproxy.out");
         if (!test::WaitForPort("127.0.0.1", port, 10s)) throw std::runtime_error("tinyproxy");
         h.Configure("http://broker.zud.test:8080");
         env.push_back("HTTP_PROXY=http://127.0.0.1:" + std::to_string(port));
         return "[FAIL] Proxy tunnel: proxyconnect tcp 127.0.0.1:" + std::to_string(port) +
                ": proxy refused the tunnel: 407 Proxy Authentication Required -> the proxy does "
                "not open the way to broker.zud.test:8080: allow it there (or check the proxy's "
                "credentials), or put the host in NO_PROXY if it is reachable directly";
       }},
      {"WrongPin", "TLS",
       [](Host& h, auto& keep, auto&, auto&, auto&) {
         auto leaf = test::MakeSelfSigned("127.0.0.1");
         h.Configure(TlsBroker(keep, leaf), kSecret, std::string(64, 'a'));
         return "[FAIL] TLS: zertifikat entspricht weder dem gepinnten fingerprint noch den "
                "systemroots: *" +
                leaf.Fingerprint() +
                ") -> the certificate neither matches the "
                "pinned fingerprint nor verifies against the system's roots: when the server's "
                "certificate was replaced, enroll again with a new token from ZUD";
       }},
      {"UntrustedCertificate", "TLS",
       [](Host& h, auto& keep, auto&, auto&, auto&) {
         auto ca = test::MakeCA("Diagnose Test Root");
         auto leaf = test::MakeLeaf(ca, "127.0.0.1");
         h.Configure(TlsBroker(keep, leaf));
         return "[FAIL] TLS: x509: certificate signed by unknown authority *(subject "
                "\"CN=127.0.0.1,O=ZUD Test\", issuer \"CN=Diagnose Test Root,O=ZUD Test\", "
                "sha256 " +
                leaf.Fingerprint() +
                ") -> the certificate does not verify against the system's roots: install the "
                "issuing CA (update-ca-certificates), or enroll with a token that pins the "
                "certificate; a wrong clock fails certificates too";
       }},
      {"WrongSecret", "MQTT login",
       [](Host& h, auto& keep, auto&, auto&, auto&) {
         auto& broker = Keep<test::Mosquitto>(keep, AgentBroker());
         broker.Start();
         h.Configure(Http(broker.wsPort()), "wrong");
         return std::string(
             "[FAIL] MQTT login: agent-1 refused: not authorized (code 5) -> the broker does not "
             "accept the agent's credentials: enroll again with a new token from ZUD (the agent "
             "may have been deleted there)");
       }},
      {"RefusedSubscription", "Subscription",
       [](Host& h, auto& keep, auto&, auto&, auto&) {
         // mosquitto grants a subscription its access rules deny (and then delivers nothing):
         // this broker refuses it as the protocol allows.
         auto& broker =
             Keep<mqtt::fake::ScriptedBroker>(keep, [](int index, mqtt::fake::BrokerConnection& b) {
               // The TCP step's connection and the clock's request are not WebSockets.
               if (index != 1) return;
               b.Accept();
               b.Send(mqtt::fake::Connack());
               b.Serve(0x80);
             });
         h.Configure(Http(broker.port()));
         return std::string(
             "[FAIL] Subscription: the broker refused zud/a/agent-1/cmd -> the broker's access "
             "rules do not give this agent its command topic: check the agent in ZUD, or enroll "
             "again");
       }},
      {"ReadOnlySpool", "Spool directory",
       [](Host& h, auto& keep, auto&, std::string& prelude, auto&) {
         auto& broker = Keep<test::Mosquitto>(keep, AgentBroker());
         broker.Start();
         h.Configure(Http(broker.wsPort()));
         prelude = "mount -o remount,bind,ro /var/lib/zud-agent";
         return std::string(
             "[FAIL] Spool directory: /var/lib/zud-agent is not writable: read-only file system "
             "-> make /var/lib/zud-agent writable (a read-only or full file system?): results are "
             "then kept in memory only, and a restart loses those waiting");
       }},
      {"ClockADayOff", "Clock",
       [](Host& h, auto& keep, auto&, auto&, auto&) {
         const std::string date = HttpDate(std::time(nullptr) - 86400);
         auto& server = Keep<DateServer>(keep, date);
         h.Configure(Http(server.port()));
         return "[FAIL] Clock: this host's clock is 1d0h ahead of the server's (" + date +
                ") -> set the clock, e.g. with NTP (timedatectl set-ntp true): certificates fail "
                "on a wrong clock";
       }},
  };
  return cases;
}

class CheckFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(CheckFailure, NamesTheStepItsCauseAndWhatToDo) {
  if (!test::IsRoot()) GTEST_SKIP() << "private mount namespaces need root";
  Host host;
  std::vector<std::shared_ptr<void>> keep;
  std::vector<std::string> env{"LC_ALL=C"};
  std::string prelude;
  std::vector<std::string> prefix;
  const std::string expected = GetParam().setup(host, keep, env, prelude, prefix);
  const auto t0 = Clock::now();
  auto r = host.Run({"check"}, env, prelude, prefix);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::string line = StepLine(r.output, GetParam().step);
  const auto star = expected.find('*');
  if (star == std::string::npos) {
    EXPECT_EQ(line, expected) << r.output;
  } else {
    EXPECT_TRUE(line.starts_with(expected.substr(0, star))) << line << "\n" << r.output;
    EXPECT_TRUE(line.ends_with(expected.substr(star + 1))) << line << "\n" << r.output;
  }
  // Every step after the one that failed still has its line, and no other one failed but the
  // service, which is stopped on this host.
  EXPECT_EQ(StepLine(r.output, "Service"),
            "[FAIL] Service: not running (systemd: inactive) -> see why in systemctl status "
            "zud-agent and journalctl -u zud-agent, then systemctl start zud-agent");
  int failed = 0;
  for (const auto& l : Lines(r.output)) failed += l.starts_with("[FAIL]") ? 1 : 0;
  EXPECT_EQ(failed, GetParam().name == "ClockADayOff" ? 3 : 2) << r.output;
  EXPECT_NE(StepLine(r.output, "Clock"), "") << r.output;
  EXPECT_LT(took, 20s);
  while (!keep.empty()) keep.pop_back();  // the name server before its namespace
  std::printf(
      "[ figure ] check with %s: %lld ms\n", GetParam().name.c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(EachStep, CheckFailure, ::testing::ValuesIn(Failures()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Check, JsonNamesTheFailingStep) {
  const auto port = test::FreePort();
  host.Configure(Http(port));
  auto r = host.Run({"check", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(
      r.output.starts_with("{\"ok\":false,\"steps\":[{\"step\":\"config\",\"result\":\"ok\""))
      << r.output;
  EXPECT_NE(r.output.find("{\"step\":\"tcp\",\"result\":\"fail\",\"detail\":\"127.0.0.1:" +
                          std::to_string(port) + ": connection refused\",\"advice\":\"nothing "),
            std::string::npos)
      << r.output;
}

TEST_F(Check, MissingConfigurationFailsFirstStepInGerman) {
  host.Configure("http://127.0.0.1:1");
  auto r = host.Run({"check"}, {"LC_ALL=de_DE.UTF-8"}, "rm /etc/zud-agent/agent.json");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_EQ(Lines(r.output).at(0),
            "[FEHLER] Konfiguration: stat /etc/zud-agent/agent.json: no such file or directory -> "
            "diesen Host einrichten: zud-agent enroll <zud-server-url> <token>")
      << r.output;
  EXPECT_EQ(StepLine(r.output, "Proxy"), "[--] Proxy: keine brauchbare Konfiguration");
}

// A process holding the spool's lock as `zud-agent run` does: this test process.
class SpoolLock {
 public:
  explicit SpoolLock(const Host& host) {
    fd_ = ::open((host.dir / "spool" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("flock");
  }
  ~SpoolLock() { ::close(fd_); }
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;

 private:
  int fd_ = -1;
};

// While a service runs, its state file unusable: the login is left out, and says why.
struct StateCase {
  std::string name;
  bool serviceRuns;
  std::function<void(Host&)> state;  // sets the state file
  std::string loginLine;             // "*" stands for any text
};

const std::vector<StateCase>& StateCases() {
  const std::string pid = std::to_string(::getpid());
  const std::string leftOut = "[skip] MQTT login: the service runs (process " + pid +
                              ") and its state file tells nothing (";
  const std::string why =
      "): a second login with its client id would end the service's connection if it has one "
      "(--login logs in all the same)";
  static const std::vector<StateCase> cases = {
      {"Missing", true, [](Host&) {},
       leftOut + "open /run/zud-agent/state.json: no such file or directory" + why},
      {"ForeignFormat", true,
       [](Host& h) {
         test::WriteFile(h.dir / "run" / "state.json", "{\"format\":2,\"connected\":false}\n",
                         0600);
       },
       leftOut + "/run/zud-agent/state.json: zustandsdatei hat format 2, erwartet 1" + why},
      {"Unreadable", true,
       [](Host& h) { std::filesystem::create_directory(h.dir / "run" / "state.json"); },
       leftOut + "*" + why},
      {"WriterEnded", true,
       [](Host& h) {
         test::WriteFile(h.dir / "run" / "state.json",
                         "{\"format\":1,\"pid\":999999,\"proc_start\":1,\"connected\":false}\n",
                         0600);
       },
       leftOut + "/run/zud-agent/state.json is from process 999999, which has ended" + why},
      // No service: nobody to throw off the broker.
      {"NoService", false, [](Host&) {}, "[ ok ] MQTT login: agent-1: accepted (code 0)"},
  };
  return cases;
}

// `line` is `expected`, in which one "*" stands for any text (a time, a cause); `output` is shown
// when it is not.
void ExpectLine(const std::string& line, const std::string& expected, const std::string& output) {
  const auto star = expected.find('*');
  if (star == std::string::npos) {
    EXPECT_EQ(line, expected) << output;
  } else {
    EXPECT_TRUE(line.starts_with(expected.substr(0, star))) << line << "\n" << output;
    EXPECT_TRUE(line.ends_with(expected.substr(star + 1))) << line << "\n" << output;
  }
}

class CheckWhileServiceRuns : public ::testing::TestWithParam<StateCase> {};

TEST_P(CheckWhileServiceRuns, LogsInOnlyWhenNoServiceCanBeThrownOff) {
  if (!test::IsRoot()) GTEST_SKIP() << "private mount namespaces need root";
  Host host;
  test::Mosquitto broker(AgentBroker());
  broker.Start();
  host.Configure(Http(broker.wsPort()));
  GetParam().state(host);
  std::optional<SpoolLock> lock;
  if (GetParam().serviceRuns) lock.emplace(host);
  auto r = host.Run({"check"});
  const std::string line = StepLine(r.output, "MQTT login");
  ExpectLine(line, GetParam().loginLine, r.output);
  if (GetParam().serviceRuns) {
    EXPECT_EQ(StepLine(r.output, "Subscription"), "[skip] Subscription: no login") << r.output;
    // The process holding the lock runs beside a stopped service: a warning, not a failure.
    EXPECT_TRUE(StepLine(r.output, "Service")
                    .starts_with("[WARN] Service: running: process " + std::to_string(::getpid()) +
                                 ", for "))
        << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(StateFiles, CheckWhileServiceRuns, ::testing::ValuesIn(StateCases()),
                         [](const auto& info) { return info.param.name; });

// The service step, by what the service manager and the spool's lock say.
struct ServiceCase {
  std::string name;
  std::function<void(Host&)> manager;
  bool lockHeld;
  std::string lang;
  std::string line;  // "*" stands for the time the process has run
  int exitCode;
};

const std::vector<ServiceCase>& ServiceCases() {
  const std::string pid = std::to_string(::getpid());
  static const std::vector<ServiceCase> cases = {
      {"SystemdInactive", [](Host& h) { h.Systemd("inactive"); }, false, "C",
       "[FAIL] Service: not running (systemd: inactive) -> see why in systemctl status zud-agent "
       "and journalctl -u zud-agent, then systemctl start zud-agent",
       1},
      {"SystemdFailed", [](Host& h) { h.Systemd("failed"); }, false, "C",
       "[FAIL] Service: not running (systemd: failed) -> see why in systemctl status zud-agent "
       "and journalctl -u zud-agent, then systemctl start zud-agent",
       1},
      {"SystemdActive", [](Host& h) { h.Systemd("active", ::getpid()); }, false, "C",
       "[ ok ] Service: running: process " + pid + ", for *s (systemd: active)", 0},
      {"SystemdInactiveInGerman", [](Host& h) { h.Systemd("inactive"); }, false, "de_DE.UTF-8",
       "[FEHLER] Dienst: läuft nicht (systemd: inactive) -> den Grund in systemctl status "
       "zud-agent und journalctl -u zud-agent nachsehen, dann systemctl start zud-agent",
       1},
      {"StartedByHand", [](Host& h) { h.Systemd("inactive"); }, true, "C",
       "[WARN] Service: running: process " + pid +
           ", for *s (systemd: inactive) -> it runs outside the service manager: stop it, then "
           "systemctl start zud-agent",
       0},
      {"OpenRCStopped", [](Host& h) { h.OpenRC(false); }, false, "C",
       "[FAIL] Service: not running (OpenRC: stopped) -> see why in rc-service zud-agent status "
       "and the system log, then rc-service zud-agent start",
       1},
      {"OpenRCStarted", [](Host& h) { h.OpenRC(true); }, true, "C",
       "[ ok ] Service: running: process " + pid + ", for *s (OpenRC: started)", 0},
      {"NoManagerNoProcess", [](Host& h) { h.NoManager(); }, false, "C",
       "[FAIL] Service: not running (no service manager) -> start it: zud-agent run (enrolling "
       "installs it as a service)",
       1},
      {"NoManagerProcess", [](Host& h) { h.NoManager(); }, true, "C",
       "[ ok ] Service: running: process " + pid + ", for *s (no service manager)", 0},
  };
  return cases;
}

class CheckService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(CheckService, SaysWhetherTheServiceRuns) {
  if (!test::IsRoot()) GTEST_SKIP() << "private mount namespaces need root";
  Host host;
  // A broker that answers, so that the service's line decides the exit status.
  test::Mosquitto broker(AgentBroker());
  broker.Start();
  host.Configure(Http(broker.wsPort()));
  GetParam().manager(host);
  std::optional<SpoolLock> lock;
  if (GetParam().lockHeld) lock.emplace(host);
  auto r = host.Run({"check"}, {"LC_ALL=" + GetParam().lang});
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.output;
  std::string line;
  for (const auto& l : Lines(r.output)) {
    if (l.find("] Service: ") != std::string::npos || l.find("] Dienst: ") != std::string::npos) {
      line = l;
    }
  }
  ExpectLine(line, GetParam().line, r.output);
  // Between the subscription and the spool, in the order of the steps.
  const auto lines = Lines(r.output);
  const auto at = std::find(lines.begin(), lines.end(), line);
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at, lines.begin());
  EXPECT_TRUE((at - 1)->find("] Subscription: ") != std::string::npos ||
              (at - 1)->find("] Abonnement: ") != std::string::npos)
      << r.output;
}

INSTANTIATE_TEST_SUITE_P(Managers, CheckService, ::testing::ValuesIn(ServiceCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Check, JsonHasTheServiceStep) {
  host.Configure("http://127.0.0.1:1");
  auto r = host.Run({"check", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(
      r.output.find("{\"step\":\"service\",\"result\":\"fail\",\"detail\":\"not running "
                    "(systemd: inactive)\",\"advice\":\"see why in systemctl status "
                    "zud-agent and journalctl -u zud-agent, then systemctl start zud-agent\""),
      std::string::npos)
      << r.output;
}

// ---- status, with the real service ----

class StatusCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "private mount namespaces need root";
  }

  void StartAgent() { agent_.emplace(host.Command({"run"}), host.dir / "agent.out"); }
  test::RunResult RunStatus(const std::vector<std::string>& env = {"LC_ALL=C"}) {
    return host.Run({"status"}, env);
  }
  // Waits until `status` exits with `code` and its output holds `text`.
  test::RunResult WaitStatus(int code, const std::string& text) {
    test::RunResult last;
    test::WaitUntil(
        [&] {
          last = RunStatus();
          return last.exitCode == code && last.output.find(text) != std::string::npos;
        },
        30s);
    return last;
  }

  Host host;
  std::optional<test::ChildProcess> agent_;
};

TEST_F(StatusCommand, ConnectedReconnectingAndStopped) {
  test::Mosquitto broker(AgentBroker());
  broker.Start();
  const std::string port = std::to_string(broker.wsPort());
  host.Configure(Http(broker.wsPort()));
  StartAgent();
  const std::string pid = std::to_string(agent_->pid());

  auto r = WaitStatus(0, "Connected to");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 6u) << r.output;
  EXPECT_TRUE(lines[0].starts_with("zud-agent 1.42.3 ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" is running (process " + pid + ").")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Connected to ws://127.0.0.1:" + port +
                                   "/mqtt (127.0.0.1:" + port + ") since "))
      << lines[1];
  EXPECT_EQ(lines[2], "Last connection error: none.");
  EXPECT_EQ(lines[3], "Reconnections: 0.");
  EXPECT_EQ(lines[4], "Results waiting for the broker: 0 (0 of them in the spool).");
  EXPECT_EQ(lines[5], "Running command: none.");

  // A command that runs a while shows with its id.
  test::Publish(broker, "zud/a/agent-1/cmd", R"({"id":"c7","cmd":"sleep 6"})", {.qos = 1},
                test::Credentials{kAgentId, kSecret});
  r = WaitStatus(0, "Running command: c7 (for ");
  EXPECT_NE(r.output.find("Running command: c7 (for "), std::string::npos) << r.output;

  // While the service runs, check leaves the login alone: the service keeps its connection.
  auto c = host.Run({"check"});
  EXPECT_EQ(c.exitCode, 0) << c.output;
  EXPECT_EQ(StepLine(c.output, "MQTT login"),
            "[skip] MQTT login: the service is connected: a second login with its client id "
            "would end the service's connection (--login logs in all the same)");

  // The broker goes: the error of each failed attempt, which the log does not show.
  broker.Stop();
  r = WaitStatus(1, "connection refused");
  ASSERT_EQ(r.exitCode, 1) << r.output;
  lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 6u) << r.output;
  EXPECT_TRUE(lines[1].starts_with("Not connected to ws://127.0.0.1:" + port + "/mqtt since "))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Last connection error: network Error : dial tcp 127.0.0.1:" +
                                   port + ": connection refused ("))
      << lines[2];
  EXPECT_EQ(test::ReadFile(host.dir / "agent.out").find("connection refused"), std::string::npos)
      << "the failed attempts are in the log after all";
  // The command ends while the broker is away: its result waits, kept in the spool.
  r = WaitStatus(1, "Results waiting for the broker: 1 (1 of them in the spool).");
  EXPECT_EQ(Lines(r.output).at(4), "Results waiting for the broker: 1 (1 of them in the spool).")
      << r.output;

  broker.Start();
  r = WaitStatus(0, "Reconnections: 1.");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = WaitStatus(0, "Results waiting for the broker: 0 (0 of them in the spool).");
  EXPECT_EQ(Lines(r.output).at(4), "Results waiting for the broker: 0 (0 of them in the spool).")
      << r.output;

  agent_->Kill();
  r = RunStatus();
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_EQ(Lines(r.output).at(0), "zud-agent is not running (process " + pid + " has ended).");
}

TEST_F(StatusCommand, WrongSecretIsTheLastErrorInGerman) {
  test::Mosquitto broker(AgentBroker());
  broker.Start();
  host.Configure(Http(broker.wsPort()), "wrong");
  StartAgent();
  test::RunResult r;
  test::WaitUntil(
      [&] {
        r = RunStatus({"LC_ALL=de_DE.UTF-8"});
        return r.output.find("not Authorized") != std::string::npos;
      },
      30s);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  auto lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 6u) << r.output;
  EXPECT_TRUE(lines[1].starts_with("Nicht verbunden mit ws://127.0.0.1:")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Letzter Verbindungsfehler: not Authorized (")) << lines[2];
  EXPECT_EQ(lines[3], "Wiederverbindungen: 0.");
}

TEST_F(StatusCommand, NoFileAnotherFormatAndNoPermission) {
  host.Configure("http://127.0.0.1:1");
  auto r = RunStatus();
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_EQ(r.output, "zud-agent is not running (no state file /run/zud-agent/state.json).\n");

  test::WriteFile(host.dir / "run" / "state.json", "{\"format\":2,\"pid\":1}\n", 0600);
  r = RunStatus();
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_EQ(r.output, "Error: /run/zud-agent/state.json: zustandsdatei hat format 2, erwartet 1\n");

  std::filesystem::permissions(host.dir / "run", std::filesystem::perms::owner_all);
  auto argv = host.Command({"status"}, {"LC_ALL=C"});
  // The same, as an ordinary user: the file is out of reach.
  auto at = std::find(argv.begin(), argv.end(), "env");
  argv.insert(at, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  r = test::RunCommand(argv, 30s);
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_EQ(r.output, "Error: zud-agent status needs root (sudo zud-agent status).\n");
}

}  // namespace
}  // namespace zud::diagnose
