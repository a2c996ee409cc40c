// `qel run`: evaluate the script's directives and globals, register its
// listeners, and serve its port.
#include "cmd/qel/commands.hpp"
#include "cmd/qel/script_file.hpp"
#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "runtime/backend.hpp"
#include "runtime/listener.hpp"
#include "runtime/vm.hpp"

namespace qel::cmd {

int run(const std::string& path) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    print("Error reading file: " + error + "\n");
    return 1;
  }
  const auto tokens = lexer::NewLexer(*text).Compile();
  const auto parsed = parser::NewParser(tokens).Parse();
  if (!parsed.ok()) {
    print("Parse Error: " + parsed.error().Error() + "\n");
    return 1;
  }
  const parser::ProgramNode& program = *parsed.value();

  // Directives: the last of each key wins; values are used as written.
  std::string port = "8080", typ = "all";
  for (const parser::DirectiveNode& d : program.Directives) {
    if (d.Key == "@listen") port = d.Value;
    if (d.Key == "@type") typ = d.Value;
  }

  // Each global is evaluated on its own, in a VM that does not see the others,
  // and bound to the value at the bottom of the stack (even after a fault).
  runtime::GlobalsMap globals;
  for (const parser::GlobalNode& g : program.Globals) {
    auto chunk = compiler::NewCompiler().Compile(g.Value);
    if (!chunk.ok()) continue;  // left unbound, without a message
    runtime::VM vm(std::shared_ptr<const bytecode::Chunk>(chunk.value()));
    (void)vm.Run();
    if (!vm.Stack.empty()) globals.insert_or_assign(std::string(g.Name), vm.Stack[0]);
  }

  for (const parser::ListenerNode& listener : program.Listeners) {
    auto chunk = compiler::CompileListener(listener);
    if (!chunk.ok()) {
      print("Compile Error in listener " + std::string(listener.Name) + ": " +
            chunk.error().Error() + "\n");
      return 1;
    }
    runtime::RegisterListener(listener.Name, chunk.value());
  }

  std::fflush(stdout);  // everything printed so far comes before the backend's lines
  auto backend = runtime::NewBackend(port, typ, std::move(globals));
  error = backend->Start();
  print("Backend Error: " + error + "\n");
  return 1;
}

}  // namespace qel::cmd
