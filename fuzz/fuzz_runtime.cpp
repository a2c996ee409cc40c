// Bytes as a policy: when it loads (parses, globals evaluated, listeners
// compiled), dispatch several connections, IPv4 and IPv6, through it with its
// shared globals. Scripts cannot read a List back, so what runs change in
// the globals cannot change a decision: the same peer judged twice must get
// the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/loader.hpp"
#include "runtime/conn.hpp"
#include "runtime/listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = qel::policy::LoadPolicy(text);
  if (!policy.ok()) return 0;
  const auto& p = *policy.value().policy;
  const struct {
    const char* ip;
    std::int64_t port;
  } peers[] = {{"127.0.0.1", 40000}, {"10.0.0.1", 22}, {"::1", 1024}, {"2001:db8::1", 65535}};
  for (const auto& peer : peers) {
    const auto conn = qel::runtime::NewConn(peer.ip, peer.port, p.typ);
    const auto first = qel::runtime::Dispatch(conn, p.globals, p.listeners);
    const auto again = qel::runtime::Dispatch(qel::runtime::NewConn(peer.ip, peer.port, p.typ),
                                              p.globals, p.listeners);
    if (first.accepted != again.accepted || first.dropped != again.dropped) std::abort();
    // A fault drops, and says which listener and why.
    if (first.faulted && (!first.dropped || !first.fault.starts_with("VM Panic: "))) std::abort();
    if ((first.faulted == nullptr) != (again.faulted == nullptr)) std::abort();
  }
  return 0;
}
