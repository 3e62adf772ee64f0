#pragma once
// A tiny DNS server over UDP for tests: answers A and AAAA queries from a table, or keeps
// silent (a name server that never answers).
//
//   zud::test::DnsResponder dns({.records = {{"broker.zud.test", {"10.1.2.3", "fd00::5"}}}});
//   resolver.servers = "127.0.0.1:" + std::to_string(dns.port());
//   dns.Queries();  // {"broker.zud.test A", "broker.zud.test AAAA"}, in order of arrival
//
// A name in the table gets its addresses of the asked type (none: an empty answer); a name in
// `failing` gets SERVFAIL; any other name NXDOMAIN. Names are compared without regard to case.
// For a responder inside a network namespace (root only) give its name: the socket is made
// there, the serving thread stays in the test's own namespace.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zud::test {

struct DnsOptions {
  std::map<std::string, std::vector<std::string>> records;  // name -> IPv4/IPv6 addresses
  std::set<std::string> failing;                            // names answered with SERVFAIL
  bool silent = false;                                      // receive, never answer
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free one
  std::string netns;       // empty: the test's own network namespace
};

class DnsResponder {
 public:
  explicit DnsResponder(DnsOptions options);  // throws std::runtime_error when it cannot bind
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // "host:port" as a resolver's server list takes it.
  std::string Server() const;
  // The queries received so far: name (as asked) and type ("A", "AAAA" or the number).
  std::vector<std::string> Queries() const;

 private:
  void Serve();

  DnsOptions options_;
  int socket_ = -1;
  int stop_ = -1;  // eventfd that ends the serving thread
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace zud::test
