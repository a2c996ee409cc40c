// The findings on expressions: operators that do not compile, members of
// conn, comparisons that never (or always) hold, addresses written otherwise
// than the server shows them, and sets: literals, files and their kinds.
#include "checker/walker.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bytecode/builtins.hpp"
#include "checker/addresses.hpp"
#include "checker/suggest.hpp"
#include "sets/read.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

void Walker::setFile(const NewNode& n) {
  const std::string& folder = *options_.setFolder;
  std::string path(n.Argument);
  if (!path.starts_with('/') && !folder.empty()) {
    path = folder + (folder.ends_with('/') ? "" : "/") + path;
  }
  auto set = sets::ReadSetFile(path);
  if (!set.ok()) {
    add(Severity::Error, code::SetFile,
        stdlib::EscapeControls(set.error()) + ", so `qel run` will not start", &n);
  }
}

void Walker::setFileMisplaced(const NewNode* n) {
  add(Severity::Error, code::SetFile,
      "a set file is read once, when the policy loads, so `qel run` will not start: bind it to "
      "a global of its own, `global name = new " +
          std::string(n->TypeName) + "('...')`, and test `in name`",
      n);
}

void Walker::member(const MemberAccessNode* m) {
  if (m->Object != "conn") {
    add(
        Severity::Warning, code::MemberNotConn,
        [&] {
          std::string text = quoted(std::string(m->Object) + "." + std::string(m->Field)) +
                             " reads nil: only the connection `conn` has members";
          if (m->Object == param_) {
            text += ", whatever the listener's brackets name it; write " +
                    quoted("conn." + std::string(m->Field));
          }
          return text;
        },
        m);
    return;
  }
  if (bytecode::ConnFieldIndex(m->Field) >= 0) return;
  add(
      Severity::Error, code::UnknownField,
      [&] {
        std::vector<std::string_view> fields;
        for (const auto& f : bytecode::kConnFields) fields.push_back(f.name);
        std::string text = quoted("conn." + std::string(m->Field)) +
                           " does not exist, so it reads nil (member names are case-sensitive)";
        if (std::string_view near = Nearest(m->Field, fields); !near.empty()) {
          text += "; did you mean " + quoted("conn." + std::string(near)) + "?";
        } else {
          text += "; the members are";
          for (std::string_view f : fields) text += " " + std::string(f);
        }
        return text;
      },
      m);
}

void Walker::binary(const BinaryExprNode* b) {
  const OperatorInfo* op = FindOperator(b->Op);
  if (!op || !op->compiles) {
    add(
        Severity::Error, code::UnsupportedOperator,
        [&] {
          std::string m = quoted(b->Op) +
                          " parses but does not compile, so `qel run` refuses this policy; the "
                          "operators that run are";
          for (const OperatorInfo& o : kOperators) {
            if (o.compiles) m += " " + std::string(o.text);
          }
          return m;
        },
        b->Offset, tokenEnd(b->Offset));
    return;
  }
  if (op->kind == OperatorKind::Membership) {
    membership(b);
    return;
  }
  if (op->kind != OperatorKind::Comparison) return;
  if (b->Left->kind == NodeKind::LogicalExpr) grouping(b);
  if (b->Right->kind == NodeKind::Literal && (b->Op == "==" || b->Op == "!=")) {
    const auto* lit = static_cast<const LiteralNode*>(b->Right);
    if (lit->Kind == "boolean") truthVsText(b, *lit);
  }
  if (b->Left->kind != NodeKind::MemberAccess) return;
  const auto* m = static_cast<const MemberAccessNode*>(b->Left);
  if (m->Object != "conn") return;
  const int index = bytecode::ConnFieldIndex(m->Field);
  if (index < 0) return;
  const bytecode::ConnField& field = bytecode::kConnFields[static_cast<std::size_t>(index)];
  if (field.placeholder) {
    add(
        Severity::Warning, code::FixedField,
        [&] {
          return quoted("conn." + std::string(field.name)) + " is " +
                 std::string(field.description) + ": this rule gives every peer the same answer";
        },
        b);
  }
  if (b->Right->kind != NodeKind::Literal || (b->Op != "==" && b->Op != "!=")) return;
  const auto* lit = static_cast<const LiteralNode*>(b->Right);
  if (field.kind == bytecode::FieldKind::Integer) {
    numberVsText(b, field, *lit);
  } else if (field.source == bytecode::FieldSource::PeerIp) {
    addressLiteral(b, *lit);
  }
}

// What `in` tests: a set literal is read here, as the compiler will; a
// global is read once the program is (its value may come later).
void Walker::membership(const BinaryExprNode* b) {
  const Node* right = b->Right;
  std::optional<sets::Set> set;
  if (right->kind == NodeKind::Literal) {
    set = readSetLiteral(*static_cast<const LiteralNode*>(right), "");
  } else if (right->kind == NodeKind::Ident) {
    inOperands_.insert(right);
    const std::string_view name = static_cast<const IdentNode*>(right)->Name;
    if (!assigned_.contains(name)) testedGlobals_.push_back({name, b});
    return;
  }
  if (set) setKind(b, *set);
}

// The set a literal writes, or a `set-literal` error on its first
// malformed entry. `global`: the global bound to it, if any.
std::optional<sets::Set> Walker::readSetLiteral(const LiteralNode& lit, std::string_view global) {
  auto set = sets::ReadSetLiteral(lit.Value.text());
  if (set.ok()) return std::move(set.value());
  const sets::LiteralError& e = set.error();
  std::string m = "malformed set: " + stdlib::EscapeControls(e.reason);
  m += global.empty()
           ? std::string(", so `qel run` will not start")
           : ", and `in` reads global " + quoted(global) + " as a set, so `qel run` will not start";
  if (e.entry.empty()) {
    add(Severity::Error, code::SetLiteral, std::move(m), &lit);
  } else {
    const std::size_t at = startOf(&lit) + (lit.Kind == "string" ? 1 : 0) + e.offset;
    add(Severity::Error, code::SetLiteral, std::move(m), at, at + e.entry.size());
  }
  return std::nullopt;
}

// A member of conn tested against a set of the other kind.
void Walker::setKind(const BinaryExprNode* b, const sets::Set& set) {
  if (b->Left->kind != NodeKind::MemberAccess) return;
  const auto* m = static_cast<const MemberAccessNode*>(b->Left);
  const int index = bytecode::ConnFieldIndex(m->Field);
  if (m->Object != "conn" || index < 0) return;
  const bytecode::ConnField& field = bytecode::kConnFields[static_cast<std::size_t>(index)];
  const bool ports = std::holds_alternative<sets::PortSet>(set);
  const bool number = field.kind == bytecode::FieldKind::Integer;
  const std::string member = quoted("conn." + std::string(field.name));
  if (number && !ports) {
    add(Severity::Warning, code::SetKind,
        member + " is a number and this is a set of addresses, so `in` never holds", b);
  } else if (!number && ports) {
    add(Severity::Warning, code::SetKind,
        member + " is text and this is a set of ports, so `in` never holds" +
            (field.source == bytecode::FieldSource::PeerIp
                 ? std::string("; the peer's port is `conn.port in '...'`")
                 : std::string()),
        b);
  } else if (!number && !ports && field.source != bytecode::FieldSource::PeerIp) {
    add(Severity::Warning, code::SetKind,
        member + " is not an address, so `in` never holds; the peer's address is `conn.ip`", b);
  }
}

// The globals `in` tests, once every global is known.
void Walker::testedGlobals() {
  std::unordered_set<std::string_view> read;
  for (const auto& [name, b] : testedGlobals_) {
    const auto it = globalValues_.find(name);
    if (it == globalValues_.end() || !it->second) continue;  // an unbound read, reported so
    const Node* value = it->second;
    if (value->kind == NodeKind::Literal) {
      // Each global's literal is reported once; each test's kind, every time.
      const auto* lit = static_cast<const LiteralNode*>(value);
      auto set = sets::ReadSetLiteral(lit->Value.text());
      if (!set.ok()) {
        if (read.insert(name).second) readSetLiteral(*lit, name);
        continue;
      }
      setKind(b, set.value());
    } else if (value->kind == NodeKind::New && static_cast<const NewNode*>(value)->HasArgument) {
      setKind(b, sets::Set(sets::AddressSet()));
    }
  }
}

void Walker::numberVsText(const BinaryExprNode* b, const bytecode::ConnField& field,
                          const LiteralNode& lit) {
  add(
      Severity::Error, code::NumberVsText,
      [&] {
        const std::string member = "conn." + std::string(field.name);
        std::string m = quoted(member) + " is a number and " + literalText(lit) + " is text, so `" +
                        std::string(b->Op) + "` " +
                        (b->Op == "==" ? "never holds" : "always holds");
        const std::string_view v = lit.Value.text();
        const bool digits = !v.empty() && std::all_of(v.begin(), v.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
        if (digits && field.source == bytecode::FieldSource::PeerPort && v.size() <= 5 &&
            std::stoi(std::string(v)) <= 65535) {
          m += "; test it with `" + member + " in '" + std::string(v) + "'`";
        } else if (digits) {
          m += "; orderings compare numbers: write `if " + member + " >= " + std::string(v) +
               " then if " + member + " <= " + std::string(v) + " then ... end end`";
        }
        return m;
      },
      b);
}

void Walker::addressLiteral(const BinaryExprNode* b, const LiteralNode& lit) {
  const std::string_view text = lit.Value.text();
  const AddressText a = ReadAddressText(text);
  const char* never = b->Op == "==" ? "never holds" : "always holds";
  switch (a.form) {
    case AddressText::Form::Shown:
      break;
    case AddressText::Form::OtherForm:
      add(Severity::Error, code::AddressForm,
          "`conn.ip " + std::string(b->Op) + " " + literalText(lit).substr(1) + " " + never +
              ": the server shows this address as " + quoted("'" + a.shown + "'") + " (" +
              std::string(a.difference) + ")",
          b);
      break;
    case AddressText::Form::Prefix:
      add(Severity::Error, code::AddressForm,
          literalText(lit) + " is a range, but `" + std::string(b->Op) +
              "` compares whole texts, so it " + never +
              ": conn.ip is one address such as '192.0.2.7'; test the range with `conn.ip in " +
              literalText(lit).substr(1, literalText(lit).size() - 2) + "`",
          b);
      break;
    case AddressText::Form::NotAnAddress:
      add(Severity::Error, code::AddressForm,
          literalText(lit) + " is not an address, so `" + std::string(b->Op) + "` " + never +
              ": conn.ip is an address such as '192.0.2.7' or '2001:db8::1'",
          b);
      break;
  }
  const std::size_t begin = startOf(b->Right), end = endOf(b->Right);
  if (a.linkLocal) {
    add(Severity::Warning, code::LinkLocal,
        literalText(lit) +
            " is link-local: the script sees such a peer without its zone, so this rule "
            "matches the address on every link",
        begin, end);
  }
  if (!a.embedsIpv4.empty()) {
    add(Severity::Warning, code::EmbeddedIpv4,
        literalText(lit) + " carries an IPv4 address (" + std::string(a.embedsIpv4) +
            "): a rule on the IPv4 address does not cover it, nor this one the IPv4 peer",
        begin, end);
  }
}

// `new T()`: only the types with a builtin that makes them make anything;
// the call of any other does nothing, and the value is nil.
void Walker::newType(const NewNode* n) {
  if (n->HasArgument) return;  // a set file, or set-file's error
  if (bytecode::FindBuiltin(bytecode::NewCallName(n->TypeName))) return;
  add(
      Severity::Error, code::UnknownType,
      [&] {
        const std::string written = "`new " + std::string(n->TypeName) + "()`";
        if (n->TypeName == "AddressSet") {
          return written +
                 " makes nil: an AddressSet is read from a set file, `new "
                 "AddressSet('blocked.txt')`, bound to a global of its own";
        }
        // The types `new` makes: those with a builtin, and AddressSet (a file).
        std::vector<std::string_view> types;
        for (const bytecode::BuiltinInfo& b : bytecode::kBuiltins) {
          if (b.name.starts_with(bytecode::kNewPrefix)) {
            types.push_back(b.name.substr(bytecode::kNewPrefix.size()));
          }
        }
        types.push_back("AddressSet");
        std::string m = written + " makes nil: there is no type " + quoted(n->TypeName) +
                        " (type names are case-sensitive)";
        if (std::string_view near = Nearest(n->TypeName, types); !near.empty()) {
          m += "; did you mean " + quoted(near) + "?";
        } else {
          m += "; the types are";
          for (std::string_view t : types) m += " " + std::string(t);
        }
        return m;
      },
      n);
}

// `conn.ip in allowed == false`: operators group left to right, so the
// literal is compared with the test's truth value, and every literal is
// text, which no truth value equals.
void Walker::truthVsText(const BinaryExprNode* b, const LiteralNode& lit) {
  const Node* left = b->Left;
  if (left->kind != NodeKind::BinaryExpr) return;  // an and/or: grouping's
  const OperatorInfo* test = FindOperator(static_cast<const BinaryExprNode*>(left)->Op);
  if (!test || (test->kind != OperatorKind::Comparison && test->kind != OperatorKind::Membership)) {
    return;
  }
  add(
      Severity::Error, code::TruthVsText,
      [&] {
        const std::string tested = textOf(left);
        const bool never = b->Op == "==";
        std::string m =
            quoted("(" + tested + ") " + std::string(b->Op) + " " + std::string(lit.Value.text())) +
            (never ? " never holds" : " always holds") +
            ": operators group left to right, so this compares the truth value of " +
            quoted(tested) + " with " + quoted(lit.Value.text()) +
            ", which is text (every literal is), and a truth value never equals text";
        // Whether the rule wanted the test to hold, or to fail.
        const bool holds = (lit.Value.text() == "true") == never;
        m += holds ? "; test it alone: `if " + tested + " then ... end`"
                   : "; put the rule in the else-branch: `if " + tested + " then else ... end`";
        return m;
      },
      b);
}

// A comparison whose left side is an and/or: show how it groups.
void Walker::grouping(const BinaryExprNode* b) {
  constexpr std::size_t kShown = 6;  // operators shown before the rest is cut
  std::vector<const Node*> spine;
  const Node* n = b;
  while ((n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr) &&
         spine.size() < kShown) {
    spine.push_back(n);
    n = n->kind == NodeKind::BinaryExpr ? static_cast<const BinaryExprNode*>(n)->Left
                                        : static_cast<const LogicalExprNode*>(n)->Left;
  }
  const bool cut = n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr;
  std::string text = cut ? "..." : textOf(n);
  for (std::size_t i = spine.size(); i-- > 0;) {
    const Node* op = spine[i];
    const bool isBinary = op->kind == NodeKind::BinaryExpr;
    const std::string_view o = isBinary ? static_cast<const BinaryExprNode*>(op)->Op
                                        : static_cast<const LogicalExprNode*>(op)->Op;
    const Node* right = isBinary ? static_cast<const BinaryExprNode*>(op)->Right
                                 : static_cast<const LogicalExprNode*>(op)->Right;
    if (i + 1 < spine.size() || cut) text = "(" + text + ")";
    text += " " + std::string(o) + " " + textOf(right);
  }
  add(Severity::Warning, code::ComparisonGrouping,
      "operators bind left to right without precedence, so this means " + quoted(text) +
          "; test each comparison in an `if` of its own",
      b);
}

}  // namespace qel::checker
