#include "cmd/qel/policy.hpp"

#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"

namespace qel::cmd {

stdlib::Result<Policy, std::string> LoadPolicy(std::string_view text) {
  const auto tokens = lexer::NewLexer(text).Compile();
  const auto parsed = parser::NewParser(tokens).Parse();
  if (!parsed.ok()) return stdlib::Fail("Parse Error: " + parsed.error().Error());
  const parser::ProgramNode& program = *parsed.value();
  Policy policy;

  // Directives: the last of each key wins; values are used as written.
  for (const parser::DirectiveNode& d : program.Directives) {
    if (d.Key == "@listen") policy.port = d.Value;
    if (d.Key == "@type") policy.typ = d.Value;
  }

  // Each global is evaluated on its own, in a VM that does not see the others,
  // and bound to the value at the bottom of the stack (even after a fault). A
  // global whose expression does not compile stays unbound, without a word.
  for (const parser::GlobalNode& g : program.Globals) {
    auto chunk = compiler::NewCompiler().Compile(g.Value);
    if (!chunk.ok()) continue;
    runtime::VM vm(std::shared_ptr<const bytecode::Chunk>(chunk.value()));
    (void)vm.Run();
    if (!vm.Stack.empty()) policy.globals.insert_or_assign(std::string(g.Name), vm.Stack[0]);
  }

  for (const parser::ListenerNode& listener : program.Listeners) {
    auto chunk = compiler::CompileListener(listener);
    if (!chunk.ok()) {
      return stdlib::Fail("Compile Error in listener " + std::string(listener.Name) + ": " +
                          chunk.error().Error());
    }
    std::shared_ptr<const bytecode::Chunk> compiled = chunk.value();
    policy.listeners.push_back(
        runtime::Listener{std::string(listener.Name), compiled, runtime::Prepare(compiled)});
  }
  return policy;
}

}  // namespace qel::cmd
