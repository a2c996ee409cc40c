#include "runtime/listener.hpp"

#include <utility>

namespace qel::runtime {
namespace {

// The outcome of a fault, made out of line so that the loop over the
// listeners stays as small as when nothing faults; the only place a fault's
// line is looked up.
[[gnu::cold, gnu::noinline]] Outcome faultOutcome(const Listener& listener, VMError& fault) {
  const std::uint32_t line = listener.Chunk ? listener.Chunk->LineOf(fault.Instruction) : 0;
  return {false, true, &listener, &listener, std::move(fault.Message), line};
}

}  // namespace

std::vector<Listener> activeListeners;

void RegisterListener(std::string_view name, std::shared_ptr<const bytecode::Chunk> chunk) {
  auto prepared = Prepare(chunk);
  activeListeners.push_back(Listener{std::string(name), std::move(chunk), std::move(prepared)});
}

Outcome Dispatch(const stdlib::Ref<Conn>& conn, const GlobalsMap& globals,
                 const std::vector<Listener>& listeners, directives::Decision byDefault) {
  // One VM, reset before each listener: the same as a fresh one, without
  // making one per listener.
  VM vm(nullptr);
  RunBudget budget;  // one for the connection, whatever the number of listeners
  for (const Listener& listener : listeners) {
    vm.Reset(listener.Prepared.get());
    vm.UseGlobals(&globals);
    vm.UseBudget(&budget);
    vm.BorrowConn(conn.get());  // the caller's reference keeps it alive
    // A fault counts as a drop, and is looked at before either flag.
    if (auto fault = vm.Run()) [[unlikely]] {
      return faultOutcome(listener, *fault);
    }
    if (vm.DropFlag) return {false, true, &listener, nullptr, {}};
    if (vm.AcceptFlag) return {true, false, &listener, nullptr, {}};
  }
  const bool drop = byDefault == directives::Decision::Drop;
  return {!drop, drop, nullptr, nullptr, {}};
}

Outcome Dispatch(const stdlib::Ref<Conn>& conn, const GlobalsMap& globals) {
  return Dispatch(conn, globals, activeListeners);
}

}  // namespace qel::runtime
