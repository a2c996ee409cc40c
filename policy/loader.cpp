#include "policy/loader.hpp"

#include <memory>

#include "compiler/compiler.hpp"
#include "parser/directives.hpp"
#include "parser/parser.hpp"

namespace qel::policy {

namespace {

// The policy alone; its tree is gone when this returns.
LoadResult build(std::string_view text) {
  const auto parsed = parser::ParseSource(text);
  if (!parsed.ok())
    return stdlib::Fail(LoadError{LoadError::Stage::Parse, "", parsed.error().Error()});
  const parser::ProgramNode& program = *parsed.value();
  auto policy = std::make_shared<runtime::Policy>();

  policy->port = parser::FindDirective("@listen")->defaultValue;
  policy->typ = parser::FindDirective("@type")->defaultValue;
  for (const parser::DirectiveNode& d : program.Directives) {
    if (d.Key == "@listen") policy->port = d.Value;
    if (d.Key == "@type") policy->typ = d.Value;
  }

  // Bound to the value at the bottom of the stack even after a fault.
  for (const parser::GlobalNode& g : program.Globals) {
    auto chunk = compiler::NewCompiler().Compile(g.Value);
    if (!chunk.ok()) continue;  // left unbound; the checker reports it
    runtime::VM vm(std::shared_ptr<const bytecode::Chunk>(chunk.value()));
    (void)vm.Run();
    if (!vm.Stack.empty()) policy->globals.insert_or_assign(std::string(g.Name), vm.Stack[0]);
  }

  for (const parser::ListenerNode& listener : program.Listeners) {
    auto chunk = compiler::CompileListener(listener);
    if (!chunk.ok()) {
      return stdlib::Fail(
          LoadError{LoadError::Stage::Compile, std::string(listener.Name), chunk.error().Error()});
    }
    std::shared_ptr<const bytecode::Chunk> compiled = chunk.value();
    policy->listeners.push_back(
        runtime::Listener{std::string(listener.Name), compiled, runtime::Prepare(compiled)});
  }
  return Loaded{std::move(policy), {}};
}

}  // namespace

LoadResult LoadPolicy(std::string_view text, LoadOptions options) {
  // The checker parses on its own, with positions, before the policy is
  // built: its tree and the built policy are never held at once, which keeps
  // a large policy's peak near what loading it alone takes.
  checker::Report findings;
  if (options.check) findings = checker::Check(text);
  LoadResult loaded = build(text);
  if (loaded.ok()) loaded.value().findings = std::move(findings);
  return loaded;
}

}  // namespace qel::policy
