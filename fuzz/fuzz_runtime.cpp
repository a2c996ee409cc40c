// Bytes as a policy: when it loads (parses, globals evaluated, listeners
// compiled), dispatch several connections, IPv4 and IPv6, through it with its
// shared globals. Scripts cannot read a List back, so what runs change in
// the globals cannot change a decision: the same peer judged twice must get
// the same outcome. The listeners prepared without fusion must decide every
// peer the same way as the fused ones, and fault with the same text; and a
// record made with the peer's address as a number the same way as one made
// from its text.
#include <stdlib.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "policy/loader.hpp"
#include "runtime/conn.hpp"
#include "runtime/listener.hpp"
#include "runtime/vm.hpp"
#include "sets/address.hpp"

namespace {

using namespace qel::runtime;

struct Judgement {
  bool accepted = true;
  std::string fault;  // the fault that dropped the peer, if one did

  bool operator==(const Judgement&) const = default;
};

// What Dispatch does, keeping the text of a fault: one VM reset for each
// listener, one budget for the connection.
Judgement judge(const qel::stdlib::Ref<Conn>& conn, const GlobalsMap& globals,
                const std::vector<Listener>& listeners) {
  VM vm(nullptr);
  RunBudget budget;
  for (const Listener& listener : listeners) {
    vm.Reset(listener.Prepared.get());
    vm.UseGlobals(&globals);
    vm.UseBudget(&budget);
    vm.BorrowConn(conn.get());
    if (auto err = vm.Run()) return {false, std::move(err->Message)};
    if (vm.DropFlag) return {false, {}};
    if (vm.AcceptFlag) return {true, {}};
  }
  return {true, {}};
}

[[noreturn]] void differ(const char* what, const Judgement& a, const Judgement& b) {
  std::fprintf(stderr, "%s: %s [%s] vs %s [%s]\n", what, a.accepted ? "accept" : "drop",
               a.fault.c_str(), b.accepted ? "accept" : "drop", b.fault.c_str());
  std::abort();
}

// A folder holding one small set file, blocked.txt, for the policies that
// read one.
const std::string& setFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qel-fuzz-runtime-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    std::FILE* f = std::fopen((std::string(name) + "/blocked.txt").c_str(), "w");
    if (!f) std::abort();
    std::fputs("# test\n10.0.0.0/8\n::1\n", f);
    std::fclose(f);
    return std::string(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Set files are read from the folder above only: a path that could leave it
  // would have the fuzzer read the machine's files.
  if (text.find("AddressSet") != std::string_view::npos &&
      (text.find("'/") != std::string_view::npos || text.find("\"/") != std::string_view::npos ||
       text.find("..") != std::string_view::npos)) {
    return 0;
  }
  // Loading a policy with @upstream looks its names up: a mutated name would
  // send the fuzzer to the network's resolver. What @upstream reads is
  // fuzzed by fuzz_sets.
  if (text.find("@upstream") != std::string_view::npos) return 0;
  auto policy = qel::policy::LoadPolicy(text, {.folder = setFolder()});
  if (!policy.ok()) return 0;
  const auto& p = *policy.value().policy;
  std::vector<Listener> plain;
  for (const Listener& l : p.listeners) {
    plain.push_back({l.Name, l.Chunk, Prepare(l.Chunk, {.fuse = false})});
  }
  const struct {
    const char* ip;
    std::int64_t port;
  } peers[] = {{"127.0.0.1", 40000}, {"10.0.0.1", 22}, {"::1", 1024}, {"2001:db8::1", 65535}};
  for (const auto& peer : peers) {
    const auto conn = NewConn(peer.ip, peer.port, p.type);
    const auto first = Dispatch(conn, p.globals, p.listeners);
    const auto again = Dispatch(NewConn(peer.ip, peer.port, p.type), p.globals, p.listeners);
    if (first.accepted != again.accepted || first.dropped != again.dropped) std::abort();
    // A fault drops, and says which listener and why.
    if (first.faulted && (!first.dropped || !first.fault.starts_with("VM Panic: "))) std::abort();
    if ((first.faulted == nullptr) != (again.faulted == nullptr)) std::abort();
    const Judgement fused = judge(conn, p.globals, p.listeners);
    if (fused.accepted != first.accepted || fused.fault != first.fault) {
      differ("Dispatch and judge", {first.accepted, first.fault}, fused);
    }
    const Judgement unfused = judge(conn, p.globals, plain);
    if (unfused != fused) differ("fused and plain listeners", fused, unfused);
    // The server's record carries the address as a number too: sets that
    // look it up so must answer as they do from the text.
    const auto address = qel::sets::ParseAddress(peer.ip);
    const Judgement numbered =
        judge(NewConn(peer.ip, peer.port, p.type, &*address), p.globals, p.listeners);
    if (numbered != fused) differ("address as text and as a number", fused, numbered);
  }
  return 0;
}
