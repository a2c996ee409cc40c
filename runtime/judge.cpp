// The judge: the balancer gate, the header look's outcome, and the console
// line (text or JSON) of every connection's outcome.
#include "runtime/judge.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "runtime/listener.hpp"
#include "stdlib/escape.hpp"

namespace qel::runtime {
namespace {

// The decision's time as RFC 3339 in UTC, to the millisecond:
// "2026-12-15T23:59:59.123Z".
void appendTime(std::string& out, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

// The decision on `peer` as one line of JSON, its keys always in this
// order: time, peer, ip, port, decision, then either listener (and fault,
// when a listener's fault dropped it) or refused (dropped unjudged, why).
std::string decisionJson(const PeerAddress& peer, bool dropped, std::string_view listener,
                         std::optional<std::string_view> fault,
                         std::optional<std::string_view> refused) {
  std::string line;
  line.reserve(160 + (fault ? fault->size() : 0) + (refused ? refused->size() : 0));
  line += "{\"time\":\"";
  appendTime(line, std::chrono::system_clock::now());
  line += "\",\"peer\":";
  stdlib::AppendJsonString(line, peer.remote);
  line += ",\"ip\":";
  stdlib::AppendJsonString(line, peer.ip);
  line += ",\"port\":";
  line += std::to_string(peer.port);
  line += dropped ? ",\"decision\":\"drop\"" : ",\"decision\":\"accept\"";
  if (refused) {
    line += ",\"refused\":";
    stdlib::AppendJsonString(line, *refused);
  } else {
    line += ",\"listener\":";
    stdlib::AppendJsonString(line, listener);
    if (fault) {
      line += ",\"fault\":";
      stdlib::AppendJsonString(line, *fault);
    }
  }
  line += "}\n";
  return line;
}

}  // namespace

std::string RelayEndJson(const relay::Ended& e) {
  std::string line;
  line.reserve(200);
  line += "{\"time\":\"";
  appendTime(line, std::chrono::system_clock::now());
  line += "\",\"peer\":";
  stdlib::AppendJsonString(line, e.client);
  line += ",\"relayed\":\"";
  line += relay::EndName(e.how);
  line += "\",\"upstream\":";
  stdlib::AppendJsonString(line, e.upstream);
  line += ",\"from_client\":";
  line += std::to_string(e.fromClient);
  line += ",\"to_client\":";
  line += std::to_string(e.toClient);
  char seconds[32];
  const int n = std::snprintf(seconds, sizeof seconds, "%.3f",
                              std::chrono::duration<double>(e.duration).count());
  line += ",\"seconds\":";
  line.append(seconds, static_cast<std::size_t>(std::max(n, 0)));
  line += "}\n";
  return line;
}

std::optional<Disposition> Judge::gate(const sockaddr_storage& peer, socklen_t peerLen,
                                       const Policy& policy, LineBatch& lines,
                                       TimePoint acceptedAt) const {
  // One object returned from every path, made in the caller's place.
  std::optional<Disposition> d;
  if (!policy.proxy) {
    decide(DescribePeer(peer, peerLen), policy, lines, acceptedAt, d.emplace());
    return d;
  }
  const PeerAddress real = DescribePeer(peer, peerLen);
  if (!real.address || !policy.proxy->Contains(*real.address)) {
    refusal(real, Refusal::Untrusted, "the peer is not a balancer named by @proxy", lines,
            d.emplace());
  }
  return d;
}

std::optional<Disposition> Judge::peeked(const HeaderRead& read, int fd,
                                         const sockaddr_storage& peer, socklen_t peerLen,
                                         const PolicyRef& policy, LineBatch& lines,
                                         TimePoint acceptedAt) const {
  std::optional<Disposition> d;
  switch (read.state) {
    case HeaderRead::State::Complete:
      decideRelayed(peer, peerLen, read.header, *policy, lines, acceptedAt, d.emplace());
      return d;
    case HeaderRead::State::Refused:
      refusal(DescribePeer(peer, peerLen), read.refusal, read.why, lines, d.emplace());
      return d;
    case HeaderRead::State::Waiting:
      break;
  }
  PendingConnection pending{
      fd, peer, peerLen, policy, std::chrono::steady_clock::now() + deadline_, acceptedAt};
  if (std::string why = waiter_->Add(std::move(pending)); !why.empty()) {
    refusal(DescribePeer(peer, peerLen), Refusal::Failed, why, lines, d.emplace());
  }
  return d;
}

void Judge::decideRelayed(const sockaddr_storage& peer, socklen_t peerLen,
                          const proxy::Header& header, const Policy& policy, LineBatch& lines,
                          TimePoint acceptedAt, Disposition& out) const {
  // LOCAL (a balancer's health check) and UNKNOWN name no client: the
  // connection is judged as the real peer's.
  const bool named = header.kind == proxy::Header::Kind::Proxy;
  decide(named ? DescribeClient(header) : DescribePeer(peer, peerLen), policy, lines, acceptedAt,
         out);
  // The upstream is told of the client the balancer named, and of the
  // address the client connected to, as the balancer saw them.
  if (out.fate == Fate::Relay && named) {
    out.names = proxy::Addresses{header.source, header.sourcePort, header.destination,
                                 header.destinationPort};
  }
}

void Judge::refusal(const PeerAddress& peer, Refusal kind, std::string_view why, LineBatch& lines,
                    Disposition& out) const {
  if (tally_) [[unlikely]] {
    tally_->Refused(kind);
  }
  if (log_ == LogForm::Json) [[unlikely]] {
    lines.text += decisionJson(peer, true, {}, std::nullopt, why);
  } else {
    lines.text += "[DROP] Connection from ";
    lines.text += peer.remote;
    lines.text += '\n';
  }
  ++lines.lines;
  if (onRefusal_) {
    out.report = Disposition::Report::Refusal;
    out.who = peer.remote;
    out.why = why;
  }
}

void Judge::decide(const PeerAddress& addr, const Policy& policy, LineBatch& lines,
                   TimePoint acceptedAt, Disposition& out) const {
  const auto conn = NewConn(addr.ip, addr.port, type_, addr.address ? &*addr.address : nullptr);
  Outcome outcome = Dispatch(conn, policy.globals, policy.listeners, policy.byDefault);
  if (tally_) [[unlikely]] {
    tally_->Decided(policy, outcome, acceptedAt);
  }
  if (log_ == LogForm::Json) [[unlikely]] {
    // "default": no listener decided, and the policy's default (@default) did.
    lines.text += decisionJson(
        addr, outcome.dropped, outcome.decided ? outcome.decided->Name : "default",
        outcome.faulted ? std::optional<std::string_view>(outcome.fault) : std::nullopt,
        std::nullopt);
  } else {
    lines.text += outcome.dropped ? "[DROP] Connection from " : "[ACCEPT] Connection from ";
    lines.text += addr.remote;
    lines.text += '\n';
  }
  ++lines.lines;
  // Where an accepted connection's fate is picked (see Fate).
  if (!outcome.accepted) {
    out.fate = Fate::Close;
  } else if (policy.route) {
    out.fate = Fate::Relay;
    out.route = policy.route;
    out.client = addr.remote;
  } else {
    out.fate = Fate::Banner;
  }
  if (outcome.faulted && onFault_) {
    out.report = Disposition::Report::Fault;
    out.who = outcome.faulted->Name;
    out.why = std::move(outcome.fault);
    out.line = outcome.faultLine;
  }
}

}  // namespace qel::runtime
