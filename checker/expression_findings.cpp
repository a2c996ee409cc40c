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

namespace {

// Who is in a set that holds a whole family: "every IPv4 peer", or "every
// peer" when some entry holds IPv6 too.
std::string everyone(bool everyAddress) { return everyAddress ? "every peer" : "every IPv4 peer"; }

}  // namespace

void Walker::setFile(const NewNode& n, std::string_view global) {
  const std::string& folder = *options_.setFolder;
  std::string path(n.Argument);
  if (!path.starts_with('/') && !folder.empty()) {
    path = folder + (folder.ends_with('/') ? "" : "/") + path;
  }
  auto set = sets::ReadSetFile(path);
  if (!set.ok()) {
    add(Severity::Error, code::SetFile,
        stdlib::EscapeControls(set.error()) + ", so `qel run` will not start", &n);
    return;
  }
  const sets::SetFileContents& contents = set.value();
  if (contents.wholeFamily.empty()) return;
  add(
      Severity::Warning, code::SetWholeFamily,
      [&] {
        std::string m = path + ": ";
        bool everyAddress = false;
        for (const sets::WholeFamilyEntry& e : contents.wholeFamily) {
          if (&e != &contents.wholeFamily.front()) m += "; ";
          m += "line " + std::to_string(e.where) + ": " + sets::DescribeWholeFamily(e);
          everyAddress = everyAddress || e.coverage == sets::Coverage::Every;
        }
        if (contents.moreWholeFamily > 0) {
          m += "; and " + std::to_string(contents.moreWholeFamily) + " more such line" +
               (contents.moreWholeFamily == 1 ? "" : "s");
        }
        return stdlib::EscapeControls(m) + ", so `in " + std::string(global) + "` holds for " +
               everyone(everyAddress);
      },
      &n);
}

void Walker::wholeFamily(const LiteralNode& lit, std::string_view global) {
  for (const sets::WholeFamilyEntry& e : sets::WholeFamilyEntries(lit.Value.text())) {
    const std::size_t at = startOf(&lit) + (lit.Kind == "string" ? 1 : 0) + e.where;
    add(
        Severity::Warning, code::SetWholeFamily,
        [&] {
          return stdlib::EscapeControls(sets::DescribeWholeFamily(e)) + ", so `in" +
                 (global.empty() ? std::string() : " " + std::string(global)) + "` holds for " +
                 everyone(e.coverage == sets::Coverage::Every);
        },
        at, at + e.entry.size());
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
            if (o.compiles && o.fixity == Fixity::Infix) m += " " + std::string(o.text);
          }
          return m;
        },
        b->Offset, tokenEnd(b->Offset));
    return;
  }
  if (b->Left->kind == NodeKind::Not &&
      (op->kind == OperatorKind::Comparison || op->kind == OperatorKind::Membership)) {
    notGrouping(b);
  }
  if (op->kind == OperatorKind::Membership) {
    membership(b);
    return;
  }
  if (op->kind != OperatorKind::Comparison) return;
  if (const Node* right = Ungrouped(b->Right);
      right->kind == NodeKind::Literal && (b->Op == "==" || b->Op == "!=")) {
    const auto* lit = static_cast<const LiteralNode*>(right);
    if (lit->Kind == "boolean") truthVsText(b, *lit);
  }
  const Node* left = Ungrouped(b->Left);
  if (left->kind != NodeKind::MemberAccess) return;
  const auto* m = static_cast<const MemberAccessNode*>(left);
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
  const Node* right = Ungrouped(b->Right);
  if (right->kind != NodeKind::Literal || (b->Op != "==" && b->Op != "!=")) return;
  const auto* lit = static_cast<const LiteralNode*>(right);
  if (field.kind == bytecode::FieldKind::Integer) {
    numberVsText(b, field, *lit);
  } else if (field.source == bytecode::FieldSource::PeerIp) {
    addressLiteral(b, *lit);
  }
}

// What `in` tests: a set literal is read here, as the compiler will; a
// global is read once the program is (its value may come later).
void Walker::membership(const BinaryExprNode* b) {
  const Node* right = Ungrouped(b->Right);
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
  if (set.ok()) {
    wholeFamily(lit, global);
    return std::move(set.value());
  }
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
  const Node* left = Ungrouped(b->Left);
  if (left->kind != NodeKind::MemberAccess) return;
  const auto* m = static_cast<const MemberAccessNode*>(left);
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
      const bool first = read.insert(name).second;
      if (!set.ok()) {
        if (first) readSetLiteral(*lit, name);
        continue;
      }
      if (first) wholeFamily(*lit, name);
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
  const std::size_t begin = startOf(&lit), end = endOf(&lit);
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
  const Node* left = Ungrouped(b->Left);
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

namespace {

bool isOperation(const Node* n) {
  return n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr;
}

// An operator node's operator, as written, and its operands.
struct Operation {
  std::string_view op;
  const Node* left;
  const Node* right;
};
Operation operationOf(const Node* n) {
  if (n->kind == NodeKind::BinaryExpr) {
    const auto* b = static_cast<const BinaryExprNode*>(n);
    return {b->Op, b->Left, b->Right};
  }
  const auto* l = static_cast<const LogicalExprNode*>(n);
  return {l->Op, l->Left, l->Right};
}

OperatorKind kindOf(std::string_view op) {
  const OperatorInfo* o = FindOperator(op);
  return o ? o->kind : OperatorKind::Arithmetic;
}

// Whether a value is surely not true or false: every literal is text, a
// member is text, a number or nil, and `new` makes a List.
bool notBoolean(const Node* n) {
  n = Ungrouped(n);
  return n->kind == NodeKind::Literal || n->kind == NodeKind::MemberAccess ||
         n->kind == NodeKind::New;
}

// `text` in backticks, its control bytes escaped, never cut: a form to copy.
std::string copyable(std::string_view text) { return "`" + stdlib::EscapeControls(text) + "`"; }

constexpr std::size_t kShownOperators = 6;  // operators shown before the rest is cut

// The operator nodes down `top`'s left side, top first, at most
// kShownOperators of them; the operand below the last, or null when the
// chain goes on past it (shown as "...").
const Node* shownSpine(const Node* top, std::vector<const Node*>& spine) {
  const Node* n = top;
  while (isOperation(n) && spine.size() < kShownOperators) {
    spine.push_back(n);
    n = operationOf(n).left;
  }
  return isOperation(n) ? nullptr : n;
}

}  // namespace

// A chain of operators groups left to right: wherever an and/or stands under
// a comparison or `in`, true or false is compared (`((a == 1) and b) == 2`).
// That is a mistake for certain (the test never holds, or it faults) when
// the and/or takes, or the comparison compares it with, a value that is not
// true or false (a literal, a member, a List), and always with `in`, which
// holds no true or false; when it takes names only it may be meant, and is
// a warning.
void Walker::chain(const Node* top) {
  bool grouped = false, certain = false;
  for (const Node* n = top; isOperation(n);) {
    const Operation o = operationOf(n);
    const OperatorKind kind = kindOf(o.op);
    if ((kind == OperatorKind::Comparison || kind == OperatorKind::Membership) &&
        o.left->kind == NodeKind::LogicalExpr) {
      grouped = true;
      certain = certain || kind == OperatorKind::Membership || notBoolean(o.right);
    } else if (kind == OperatorKind::Logical) {
      certain = certain || notBoolean(o.right);
    }
    n = o.left;
  }
  if (!grouped) return;
  add(
      certain ? Severity::Error : Severity::Warning, code::ComparisonGrouping,
      [&] {
        std::string m = "operators bind left to right without precedence, so this means " +
                        quoted(meaning(top));
        m += certain ? ", where true or false meets a value that is not one, so it never holds "
                       "or it faults; write " +
                           copyable(bracketed(top))
                     : "; to test each comparison on its own, write " + copyable(bracketed(top));
        return m;
      },
      top);
}

std::string Walker::meaning(const Node* top) const {
  std::vector<const Node*> spine;
  const Node* bottom = shownSpine(top, spine);
  std::string text = bottom ? shown(bottom) : "...";
  for (std::size_t i = spine.size(); i-- > 0;) {
    const Operation o = operationOf(spine[i]);
    if (i + 1 < spine.size() || !bottom) text = "(" + text + ")";
    text += " " + std::string(o.op) + " " + shown(o.right);
  }
  return text;
}

std::string Walker::bracketed(const Node* top) const {
  std::vector<const Node*> spine;
  std::string text;
  // The run of comparisons being read: its first operand, then the rest.
  const Node* first = shownSpine(top, spine);
  std::string rest;
  auto close = [&] {
    if (rest.empty()) {
      text += first ? shown(first) : "...";
    } else if (first && first->kind == NodeKind::Not &&
               static_cast<const NotNode*>(first)->Operand->kind != NodeKind::Group) {
      // `not a == b` means `(not a) == b`: the `not` goes outside.
      text += "not (" + shown(static_cast<const NotNode*>(first)->Operand) + rest + ")";
    } else {
      text += "(" + (first ? shown(first) : std::string("...")) + rest + ")";
    }
  };
  for (std::size_t i = spine.size(); i-- > 0;) {
    const Operation o = operationOf(spine[i]);
    if (kindOf(o.op) == OperatorKind::Logical) {
      close();
      text += " " + std::string(o.op) + " ";
      first = o.right;
      rest.clear();
    } else {
      rest += " " + std::string(o.op) + " " + shown(o.right);
    }
  }
  close();
  return text;
}

// `not a == b` means `(not a) == b`: a mistake for certain (`not` faults)
// when `a` is surely not true or false, else a warning, since `a` may be.
void Walker::notGrouping(const BinaryExprNode* b) {
  const Node* operand = static_cast<const NotNode*>(b->Left)->Operand;
  const Node* inner = Ungrouped(operand);
  const bool certain = notBoolean(inner);
  if (!certain && inner->kind != NodeKind::Ident) return;  // a test: `not (a in s) == b`
  add(
      certain ? Severity::Error : Severity::Warning, code::NotGrouping,
      [&] {
        const std::string x = shown(operand);
        std::string m = "`not` applies to " + quoted(x) + " alone, so this means " +
                        quoted("(not " + x + ") " + std::string(b->Op) + " " + shown(b->Right));
        m += certain ? ", and `not` faults on anything but true or false; write "
                     : "; to negate the whole test, write ";
        return m + copyable("not (" + x + " " + std::string(b->Op) + " " + shown(b->Right) + ")");
      },
      b);
}

}  // namespace qel::checker
