// The judge, which both serving paths share: the balancer gate, what a look
// at a PROXY header leads to, and each connection's one outcome (its console
// line, its fate, and what the fault or refusal handler hears), without a
// socket.
#include "runtime/judge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/loader.hpp"

namespace qel::runtime {
namespace {

const std::string kListeners =
    "listener Blocked(conn) { if conn.ip == '192.0.2.2' then drop end }\n"
    "listener Broken(conn) { if conn.ip == '192.0.2.3' then x = conn.port + 'abc' end }\n";

// ASSERT macros need a void function, so a load error is recorded with ADD_FAILURE and the null
// result leaves it to the caller to stop.
PolicyRef load(const std::string& script) {
  auto loaded = policy::LoadPolicy(script);
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message;
    return nullptr;
  }
  return loaded.value().policy;
}

struct Case {
  const char* name;
  bool proxy;  // the policy trusts balancers in 10.9.0.0/16
  // The address and port of the socket's peer. For a relayed connection that is the balancer, not
  // the client named in the header.
  const char* ip;
  std::uint16_t port;
  // What a look at the connection's first bytes finds, for a trusted
  // balancer's; none: the gate alone decides.
  std::optional<std::string> header;
  bool handlers;  // fault and refusal handlers are set
  // The whole console text including its line feed, so a second line or a missing one fails the
  // case.
  std::string line;
  Fate fate;
  std::vector<std::string> heard;  // what the handlers are told, after the close
};

const Case kCases[] = {
    {"Accepted",
     false,
     "192.0.2.1",
     4000,
     std::nullopt,
     true,
     "[ACCEPT] Connection from 192.0.2.1:4000\n",
     Fate::Banner,
     {}},
    {"Dropped",
     false,
     "192.0.2.2",
     4000,
     std::nullopt,
     true,
     "[DROP] Connection from 192.0.2.2:4000\n",
     Fate::Close,
     {}},
    {"Faulted",
     false,
     "192.0.2.3",
     4000,
     std::nullopt,
     true,
     "[DROP] Connection from 192.0.2.3:4000\n",
     Fate::Close,
     {"fault Broken at line 2"}},
    {"FaultedWithoutAHandler",
     false,
     "192.0.2.3",
     4000,
     std::nullopt,
     false,
     "[DROP] Connection from 192.0.2.3:4000\n",
     Fate::Close,
     {}},
    {"NotABalancer",
     true,
     "192.0.2.1",
     4000,
     std::nullopt,
     true,
     "[DROP] Connection from 192.0.2.1:4000\n",
     Fate::Close,
     {"refusal 192.0.2.1:4000: the peer is not a balancer named by @proxy"}},
    {"NotABalancerWithoutAHandler",
     true,
     "192.0.2.1",
     4000,
     std::nullopt,
     false,
     "[DROP] Connection from 192.0.2.1:4000\n",
     Fate::Close,
     {}},
    {"RelayedAccepted",
     true,
     "10.9.0.1",
     5000,
     "PROXY TCP4 192.0.2.1 10.0.0.1 40000 80\r\n",
     true,
     "[ACCEPT] Connection from 192.0.2.1:40000\n",
     Fate::Banner,
     {}},
    {"RelayedDropped",
     true,
     "10.9.0.1",
     5000,
     "PROXY TCP4 192.0.2.2 10.0.0.1 40000 80\r\n",
     true,
     "[DROP] Connection from 192.0.2.2:40000\n",
     Fate::Close,
     {}},
    {"HealthCheckJudgedAsTheBalancer",
     true,
     "10.9.0.1",
     5000,
     "PROXY UNKNOWN\r\n",
     true,
     "[ACCEPT] Connection from 10.9.0.1:5000\n",
     Fate::Banner,
     {}},
    {"MalformedHeader",
     true,
     "10.9.0.1",
     5000,
     "GET / HTTP/1.1\r\n",
     true,
     "[DROP] Connection from 10.9.0.1:5000\n",
     Fate::Close,
     {"refusal 10.9.0.1:5000: not a PROXY protocol header"}},
    {"ClosedBeforeAHeader",
     true,
     "10.9.0.1",
     5000,
     "",
     true,
     "[DROP] Connection from 10.9.0.1:5000\n",
     Fate::Close,
     {"refusal 10.9.0.1:5000: the peer closed the connection before a complete header"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Outcomes : public ::testing::TestWithParam<Case> {};

// Runs one connection through the steps in their required order: the gate, then the look at the
// header if the gate left the matter open, then the report.
TEST_P(Outcomes, OneLineOneFateOneWord) {
  const Case& c = GetParam();
  // The parentheses make the conditional choose a prefix first; the listeners follow in both
  // cases.
  const PolicyRef policy = load((c.proxy ? "@proxy '10.9.0.0/16'\n" : "") + kListeners);
  ASSERT_NE(policy, nullptr);
  Judge judge("web", LogForm::Console);
  // The handlers below hold a reference to this list, so whatever they are told, and when, shows
  // up here.
  std::vector<std::string> heard;
  if (c.handlers) {
    // The fault's text is the VM's, under test with dispatch.
    judge.OnFault([&](std::string_view listener, std::uint32_t line, std::string_view fault) {
      EXPECT_FALSE(fault.empty());
      heard.push_back("fault " + std::string(listener) + " at line " + std::to_string(line));
    });
    judge.OnRefusal([&](std::string_view peer, std::string_view why) {
      heard.push_back("refusal " + std::string(peer) + ": " + std::string(why));
    });
  }
  // Storage large enough for any address family, zeroed and then filled through its IPv4 view. The
  // port goes in network byte order; without htons, 4000 would be logged as another port on
  // little-endian machines.
  sockaddr_storage peer{};
  auto& in = reinterpret_cast<sockaddr_in&>(peer);
  in.sin_family = AF_INET;
  in.sin_port = htons(c.port);
  ASSERT_EQ(inet_pton(AF_INET, c.ip, &in.sin_addr), 1);

  LineBatch lines;
  std::optional<Disposition> d = judge.gate(peer, sizeof in, *policy, lines, {});
  // An empty disposition from the gate means that it needs the header. It must not have logged
  // yet, or the connection would end up with two lines.
  if (c.header) {
    ASSERT_FALSE(d) << "a trusted balancer's connection waits for its header";
    EXPECT_EQ(lines.lines, 0u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.header->data());
    // The length is passed the way recv reports it, so 0 stands for a closed peer in
    // ClosedBeforeAHeader.
    d = judge.peeked(JudgePeek(bytes, static_cast<long>(c.header->size())), -1, peer, sizeof in,
                     policy, lines, {});
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(lines.text, c.line);
  // Holds for both paths: whichever step decides writes the line, and no other does.
  EXPECT_EQ(lines.lines, 1u);
  EXPECT_EQ(d->fate, c.fate);
  EXPECT_TRUE(heard.empty()) << "nothing is told before the close";
  // Hands over what the disposition has kept back; the caller is expected to have closed the
  // connection by then, so a slow handler cannot hold it open.
  judge.report(*d);
  EXPECT_EQ(heard, c.heard);
}

INSTANTIATE_TEST_SUITE_P(Judge, Outcomes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::runtime
