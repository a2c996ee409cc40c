#include "runtime/listener.hpp"

namespace qel::runtime {

std::vector<Listener> activeListeners;

void RegisterListener(std::string_view name, std::shared_ptr<const bytecode::Chunk> chunk) {
  auto prepared = Prepare(chunk);
  activeListeners.push_back(Listener{std::string(name), std::move(chunk), std::move(prepared)});
}

Outcome Dispatch(const stdlib::Ref<Conn>& conn, const GlobalsMap& globals,
                 const std::vector<Listener>& listeners) {
  const Value connRef = Value::ConnRef(conn.get());
  for (const Listener& listener : listeners) {
    VM vm(listener.Prepared.get());
    vm.UseGlobals(&globals);
    vm.SetConn(connRef);
    // A fault counts as a drop, and is looked at before either flag.
    if (vm.Run() || vm.DropFlag) return {false, true};
    if (vm.AcceptFlag) return {true, false};
  }
  return {true, false};
}

}  // namespace qel::runtime
