#include "policy/loader.hpp"

#include <array>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "compiler/compiler.hpp"
#include "directives/directives.hpp"
#include "lexer/line_index.hpp"
#include "parser/parser.hpp"
#include "relay/route.hpp"
#include "runtime/membership.hpp"
#include "sets/read.hpp"

namespace qel::policy {

namespace {

LoadError setError(std::string_view global, std::string message) {
  return LoadError{LoadError::Stage::Set, "", std::move(message), std::string(global)};
}

LoadError directiveError(std::string_view directive, LoadError::Stage stage, std::string message) {
  LoadError e{stage, "", std::move(message)};
  e.directive = std::string(directive);
  return e;
}

// `d`'s fault in the loader's words: a set that does not read is a Set error.
LoadError directiveFault(const directives::DirectiveInfo& d, std::string_view written,
                         directives::Fault fault) {
  using Kind = directives::Fault::Kind;
  switch (fault.kind) {
    case Kind::NotOneOf:
      return directiveError(d.key, LoadError::Stage::Directive,
                            "'" + std::string(written) + "' " + fault.reason);
    case Kind::Unreadable:
      return directiveError(d.key, LoadError::Stage::Directive, std::move(fault.reason));
    case Kind::MalformedSet:
      return directiveError(d.key, LoadError::Stage::Set, "malformed set: " + fault.reason);
    case Kind::PortSet:
      return directiveError(d.key, LoadError::Stage::Set,
                            "names ports, not addresses: " + fault.reason);
  }
  return directiveError(d.key, LoadError::Stage::Directive, std::move(fault.reason));
}

// The file a set global names, relative to `folder` unless absolute.
std::string setFilePath(std::string_view name, const std::string& folder) {
  if (name.starts_with('/') || folder.empty()) return std::string(name);
  return folder + (folder.ends_with('/') ? "" : "/") + std::string(name);
}

// A global of the form `new T('text')`: only an AddressSet reads a file,
// which `files` then names. `bytes`: what the policy's set files read so far
// hold, which bounds this one.
stdlib::Result<stdlib::Value, LoadError> readSetGlobal(const parser::GlobalNode& g,
                                                       const parser::NewNode& n,
                                                       const std::string& folder,
                                                       std::vector<runtime::Policy::SetFile>& files,
                                                       std::int64_t& bytes) {
  if (n.TypeName != "AddressSet") {
    return stdlib::Fail(setError(g.Name, "new " + std::string(n.TypeName) +
                                             " takes no argument; new AddressSet('file') "
                                             "reads a set file"));
  }
  std::string path = setFilePath(n.Argument, folder);
  auto read = sets::ReadSetFile(path, sets::kMaxSetFileBytes - bytes);
  if (!read.ok()) return stdlib::Fail(setError(g.Name, std::move(read.error())));
  sets::SetFileContents& contents = read.value();
  bytes += contents.bytes;
  files.push_back({std::string(g.Name), std::move(path), contents.set.Size(), contents.blank});
  return runtime::SetValue(std::move(contents.set));
}

// The names that `in` reads a set from, in any of the chunks.
std::unordered_set<std::string> namesTestedByIn(
    const std::vector<std::shared_ptr<const bytecode::Chunk>>& chunks) {
  std::unordered_set<std::string> names;
  const auto loadVar = static_cast<std::int64_t>(bytecode::Op::OP_LOAD_VAR);
  const auto call = static_cast<std::int64_t>(bytecode::Op::OP_CALL_BUILTIN);
  for (const auto& chunk : chunks) {
    const auto& code = chunk->Code;
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
      if (code[i].Opcode == loadVar && code[i].Operand.isText() && code[i + 1].Opcode == call &&
          code[i + 1].Operand.isText() &&
          code[i + 1].Operand.text() == bytecode::BuiltinName(bytecode::Builtin::In)) {
        names.emplace(code[i].Operand.text());
      }
    }
  }
  return names;
}

// The policy alone; its tree is gone when this returns.
LoadResult build(std::string_view text, const LoadOptions& options) {
  const auto parsed = parser::ParseSource(text);
  if (!parsed.ok())
    return stdlib::Fail(LoadError{LoadError::Stage::Parse, "", parsed.error().Error()});
  const parser::ProgramNode& program = *parsed.value();
  auto policy = std::make_shared<runtime::Policy>();

  // The last of each key wins: only its value is read, through its row.
  // Rows are read in the table's order: a fault is the earliest row's.
  std::array<const parser::DirectiveNode*, directives::kDirectives.size()> last{};
  for (const parser::DirectiveNode& d : program.Directives) {
    if (const directives::DirectiveInfo* row = directives::FindDirective(d.Key)) {
      last[static_cast<std::size_t>(row->id)] = &d;
    }
  }
  directives::Values& values = *policy;
  values = directives::Defaults();
  for (const directives::DirectiveInfo& row : directives::kDirectives) {
    const parser::DirectiveNode* d = last[static_cast<std::size_t>(row.id)];
    if (!d) continue;
    if (auto fault = directives::Read(row, d->Value, values)) {
      return stdlib::Fail(directiveFault(row, d->Value, std::move(*fault)));
    }
  }

  // With @upstream, its names are resolved now, at every load: one that
  // does not resolve refuses the policy.
  if (!values.upstream.empty()) {
    using Form = directives::UpstreamHeader;
    const relay::HeaderForm form = values.upstreamProxy == Form::V1   ? relay::HeaderForm::V1
                                   : values.upstreamProxy == Form::V2 ? relay::HeaderForm::V2
                                                                      : relay::HeaderForm::None;
    auto route = relay::Resolve(values.upstream, form, values.connectTimeout, values.idleTimeout);
    if (!route.ok()) {
      return stdlib::Fail(directiveError(directives::Row(directives::Id::Upstream).key,
                                         LoadError::Stage::Directive, std::move(route.error())));
    }
    policy->route = std::move(route.value());
  }

  // Bound to the value at the bottom of the stack even after a fault. A
  // global bound twice keeps its last value: a set file it named before
  // is read all the same, but is not the global's.
  std::unordered_map<std::string_view, const parser::GlobalNode*> lastBinding;
  for (const parser::GlobalNode& g : program.Globals) lastBinding[g.Name] = &g;
  std::vector<runtime::Policy::SetFile> unused;
  std::int64_t setFileBytes = 0;
  for (const parser::GlobalNode& g : program.Globals) {
    if (g.Value && g.Value->kind == parser::NodeKind::New &&
        static_cast<const parser::NewNode&>(*g.Value).HasArgument) {
      auto set = readSetGlobal(g, static_cast<const parser::NewNode&>(*g.Value), options.folder,
                               lastBinding[g.Name] == &g ? policy->setFiles : unused, setFileBytes);
      if (!set.ok()) return stdlib::Fail(std::move(set.error()));
      policy->globals.insert_or_assign(std::string(g.Name), std::move(set.value()));
      continue;
    }
    auto chunk = compiler::NewCompiler().Compile(g.Value);
    if (!chunk.ok()) continue;  // left unbound; the checker reports it
    runtime::VM vm(std::shared_ptr<const bytecode::Chunk>(chunk.value()));
    (void)vm.Run();
    if (!vm.Stack.empty()) policy->globals.insert_or_assign(std::string(g.Name), vm.Stack[0]);
  }

  std::vector<std::shared_ptr<const bytecode::Chunk>> chunks;
  chunks.reserve(program.Listeners.size());
  // For the line a fault names.
  const lexer::LineIndex lines(text);
  for (const parser::ListenerNode& listener : program.Listeners) {
    auto chunk = compiler::CompileListener(listener, &lines);
    if (!chunk.ok()) {
      return stdlib::Fail(LoadError{LoadError::Stage::Compile, std::string(listener.Name),
                                    compiler::Describe(chunk.error(), text), "",
                                    chunk.error().Offset});
    }
    chunks.push_back(chunk.value());
  }

  // The sets that `in` reads from globals, each read once, here.
  runtime::GlobalsMap sets;
  for (const std::string& name : namesTestedByIn(chunks)) {
    const auto it = policy->globals.find(name);
    if (it == policy->globals.end()) continue;  // nil: a fault as it runs
    const stdlib::Value& value = it->second;
    if (value.isSet()) {
      sets.emplace(name, value);
    } else if (value.isText()) {
      auto set = sets::ReadSetLiteral(value.text());
      if (!set.ok()) return stdlib::Fail(setError(name, "malformed set: " + set.error().message));
      sets.emplace(name, runtime::SetValue(std::move(set.value())));
    }
  }

  // Every set a global holds or names, with its size, for whoever reports
  // on the policy.
  std::map<std::string, std::size_t> sizes;
  const auto sizeOf = [](const stdlib::Value& set) {
    return std::visit([](const auto& s) { return s.Size(); }, runtime::SetOf(set));
  };
  for (const auto& [name, value] : policy->globals) {
    if (value.isSet()) sizes.emplace(name, sizeOf(value));
  }
  for (const auto& [name, value] : sets) sizes.emplace(name, sizeOf(value));
  policy->setSizes.assign(sizes.begin(), sizes.end());

  const runtime::PrepareOptions prepare{.sets = sets.empty() ? nullptr : &sets};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    policy->listeners.push_back(runtime::Listener{std::string(program.Listeners[i].Name), chunks[i],
                                                  runtime::Prepare(chunks[i], prepare)});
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
  LoadResult loaded = build(text, options);
  if (loaded.ok()) loaded.value().findings = std::move(findings);
  return loaded;
}

}  // namespace qel::policy
