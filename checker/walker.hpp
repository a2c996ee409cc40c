// The checker's walker, shared by the files that make up the checker (not a
// public interface: checker.hpp is). One Walker checks one script: the walk
// itself and definite assignment are in walk.cpp, the findings on directives
// in directive_findings.cpp, those on expressions (comparisons, addresses,
// sets, kinds) in expression_findings.cpp, and where things are and how a
// finding is recorded in findings.cpp; pipeline.cpp runs walkers beside a
// parse. The codes are in codes.hpp.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bytecode/conn_fields.hpp"
#include "checker/checker.hpp"
#include "checker/codes.hpp"
#include "directives/directives.hpp"
#include "parser/ast.hpp"
#include "parser/operators.hpp"
#include "sets/read.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

using namespace parser;

// Whether the operator written `op` is a comparison (parser/operators.hpp).
inline bool isComparison(std::string_view op) {
  const OperatorInfo* o = FindOperator(op);
  return o && o->kind == OperatorKind::Comparison;
}

// Whether the operator written `op` has an instruction.
inline bool compiles(std::string_view op) {
  const OperatorInfo* o = FindOperator(op);
  return o && o->compiles;
}

// `text` quoted for a message, control bytes escaped, long texts cut short.
inline std::string quoted(std::string_view text) { return stdlib::Quoted(text); }

// A literal as it would be written in a script.
std::string literalText(const LiteralNode& l);

// A set of names, in the order they came. A listener gives values to a few
// names, so they are looked for one by one until there are many.
class NameSet {
 public:
  bool contains(std::string_view name) const {
    if (!index_.empty()) return index_.count(name) > 0;
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  // True when the name was not in the set.
  bool insert(std::string_view name) {
    if (contains(name)) return false;
    names_.push_back(name);
    if (!index_.empty()) {
      index_.insert(name);
    } else if (names_.size() > kLinear) {
      index_.insert(names_.begin(), names_.end());
    }
    return true;
  }
  void erase(std::string_view name) {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) return;
    names_.erase(it);
    index_.erase(name);
  }
  void clear() {
    names_.clear();
    index_.clear();
  }
  bool empty() const { return names_.empty(); }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  static constexpr std::size_t kLinear = 16;
  std::vector<std::string_view> names_;
  std::unordered_set<std::string_view> index_;  // once there are more than kLinear
};

// Checks the parts of one program as they are handed to it. Not thread-safe:
// each thread walks with a walker of its own.
class Walker {
 public:
  Walker(std::string_view source, Report& report, const CheckOptions& options)
      : source_(source), report_(report), options_(options) {}

  // The parts of a program, as they are parsed: each global and each
  // listener in source order, then the whole program.
  void global(const GlobalNode& g) { checkGlobal(g); }
  void listener(const ListenerNode& l) { checkListener(l); }
  void finish(const ProgramNode& program) { finishProgram(program); }

  // Takes over what `other` found walking listeners after this walker's
  // globals, as if it had walked them itself: `theirs` is other's report.
  void adoptListeners(Walker& other, Report& theirs);

 private:
  // --- where things are ---

  std::size_t clamp(std::size_t offset) const { return std::min(offset, source_.size()); }

  // The offset of a view into the source, or npos for a view of other text.
  std::size_t offsetOf(std::string_view view) const;

  std::size_t tokenEnd(std::size_t at) const;

  std::size_t startOf(const Node* n) const;

  std::size_t endOf(const Node* n) const;

  std::string textOf(const Node* n) const;

  // --- reporting ---

  // A finding's message: its text, or a function that writes it, called only
  // for a finding that is kept (past the cap, findings are only counted).
  static std::string messageText(std::string text) { return text; }
  template <std::invocable Write>
  static std::string messageText(Write&& write) {
    return write();
  }

  // Counts a finding of `severity`; true while it is to be kept.
  bool keeps(Severity severity);

  template <class Message>
  void add(Severity severity, std::string_view c, Message&& message, std::size_t begin,
           std::size_t end) {
    if (!keeps(severity)) return;
    begin = clamp(begin);
    end = std::max(begin, clamp(end));
    report_.findings.push_back(
        Finding{severity, c, messageText(std::forward<Message>(message)), begin, end});
  }
  template <class Message>
  void add(Severity severity, std::string_view c, Message&& message, const Node* n) {
    if (!keeps(severity)) return;
    const std::size_t begin = startOf(n);
    report_.findings.push_back(Finding{severity, c, messageText(std::forward<Message>(message)),
                                       begin, std::max(begin, endOf(n))});
  }
  template <class Message>
  void add(Severity severity, std::string_view c, Message&& message, std::string_view view) {
    const std::size_t at = offsetOf(view);
    if (at == std::string_view::npos) {
      add(severity, c, std::forward<Message>(message), 0, 0);
    } else {
      add(severity, c, std::forward<Message>(message), at, at + view.size());
    }
  }

  // --- directives ---

  void checkDirectives(const ProgramNode& program);

  // The findings on one value of the directive `row`, as the script gives it;
  // `policy`: the values of the policy's directives, which advice may read.
  void directiveValue(const directives::DirectiveInfo& row, std::string_view value,
                      const directives::Values& policy);

  // --- globals ---

  void checkGlobal(const GlobalNode& g);

  // Calls `visit` on every node of an expression, brackets and `not`s
  // included, without recursion. A visit that takes a second argument is
  // told whether the node is the left operand of an operator: the nodes told
  // false are the tops of the chains of operators that group left to right.
  template <class Visit>
  void forEachNode(const Node* root, Visit visit) {
    exprStack_.clear();
    exprStack_.push_back({root, false});
    while (!exprStack_.empty()) {
      const auto [n, chained] = exprStack_.back();
      exprStack_.pop_back();
      if (!n) continue;
      if constexpr (std::invocable<Visit, const Node*, bool>) {
        visit(n, chained);
      } else {
        visit(n);
      }
      switch (n->kind) {
        case NodeKind::BinaryExpr: {
          const auto* b = static_cast<const BinaryExprNode*>(n);
          exprStack_.push_back({b->Right, false});
          exprStack_.push_back({b->Left, true});
          break;
        }
        case NodeKind::LogicalExpr: {
          const auto* l = static_cast<const LogicalExprNode*>(n);
          exprStack_.push_back({l->Right, false});
          exprStack_.push_back({l->Left, true});
          break;
        }
        case NodeKind::Group:
          exprStack_.push_back({static_cast<const GroupNode*>(n)->Inner, false});
          break;
        case NodeKind::Not:
          exprStack_.push_back({static_cast<const NotNode*>(n)->Operand, false});
          break;
        default:
          break;
      }
    }
  }

  // --- listeners ---

  void checkListener(const ListenerNode& l);

  void finishProgram(const ProgramNode& program);

  struct BodyResult {
    bool alwaysDecides = false;
    bool mayDecide = false;
    bool mayAccept = false;  // some path runs `accept`
    bool mayDrop = false;    // some path runs `drop`
  };

  // A block being walked: the listener's body, or a branch of an if.
  struct Frame {
    explicit Frame(NodeList s) : stmts(s) {}
    NodeList stmts;
    std::size_t next = 0;
    const IfNode* owner = nullptr;  // null for the listener's body
    bool inElse = false;
    bool decides = false;  // some statement of the block decides on every path
    // An `accept` run earlier in this block, or in a block it holds, on
    // some path: every path through it reaches what follows in this block,
    // where a `drop` makes it do nothing. (Not handed down to a branch, whose
    // `drop` may not run.)
    const Node* accepted = nullptr;
    // A `drop` run earlier on every path to here: in this block, or handed
    // down from the blocks that hold it. An `accept` after it does nothing.
    // (Not handed up from a branch, which other paths do not take.)
    const Node* dropped = nullptr;
    std::size_t mark = 0;  // the assignment log's size when the block began
    bool thenDecides = false;
    // For an else-block: where what the then-block assigned begins in thenNames_.
    std::size_t thenBegin = 0;
  };

  BodyResult body(const ListenerNode& l);

  void assign(std::string_view name);
  void undo(std::size_t mark);

  void statement(const Node* s, Frame& f, BodyResult& result);

  // `accept` or `drop` at `s`, in block `f`: the other decision run before
  // it on the same path is a certain mistake, since a drop always wins.
  void decision(const Node* s, Frame& f, BodyResult& result);

  // `new T()` of a type that makes nil.
  void newType(const NewNode* n);

  // Checks an expression a listener evaluates. (The checks it makes walk no
  // expression of their own: forEachNode is not reentrant.)
  void read(const Node* root);

  // Reads the set file `n` names, bound to `global`: a `set-file` error if it
  // does not read, a `set-whole-family` warning if an entry holds a family.
  void setFile(const NewNode& n, std::string_view global);

  void setFileMisplaced(const NewNode* n);

  // `at` is the node that reads the name: its range is the finding's. Whether
  // a global binds the name is known once the whole program is read.
  void readName(std::string_view name, const Node* at);

  // A name read before any value was given to it in its listener.
  struct PendingRead {
    std::string_view name;
    const Node* at;
    bool assignedInListener;  // elsewhere in the listener: on some path, or later
    std::string_view nearLocal;
    bool testedByIn = false;  // the set `in` tests: nil there is a fault, not a false
  };

  // Once the whole listener is walked: whether the name is ever given a value
  // in it says which mistake it was, if no global binds it.
  void reportUnboundReads();

  void unboundRead(const PendingRead& r);

  void member(const MemberAccessNode* m);

  void binary(const BinaryExprNode* b);

  // --- sets ---

  // What `in` tests: a set literal is read here, as the compiler will; a
  // global is read once the program is (its value may come later).
  void membership(const BinaryExprNode* b);

  // The set a literal writes, or a `set-literal` error on its first
  // malformed entry. `global`: the global bound to it, if any.
  std::optional<sets::Set> readSetLiteral(const LiteralNode& lit, std::string_view global);

  // A `set-whole-family` warning on each entry of an address literal that
  // holds a whole family. `global`: the global bound to it, if any.
  void wholeFamily(const LiteralNode& lit, std::string_view global);

  // A member of conn tested against a set of the other kind.
  void setKind(const BinaryExprNode* b, const sets::Set& set);

  // The globals `in` tests, once every global is known.
  void testedGlobals();

  void numberVsText(const BinaryExprNode* b, const bytecode::ConnField& field,
                    const LiteralNode& lit);

  void addressLiteral(const BinaryExprNode* b, const LiteralNode& lit);

  // A chain of operators, from its top, where left-to-right grouping puts an
  // and/or under a comparison or `in`: how it groups and how to write it.
  void chain(const Node* top);

  // `top`'s text as it groups, its operators shown from the top down to at
  // most a few, the rest cut.
  std::string meaning(const Node* top) const;

  // `top`'s text with each run of comparisons between and/or in brackets.
  std::string bracketed(const Node* top) const;

  // A comparison or `in` whose left operand is a `not`: it negates only that operand.
  void notGrouping(const BinaryExprNode* b);

  // A node's text for a message; a long one is cut.
  std::string shown(const Node* n) const;

  // A test's truth value compared with the literal `true` or `false`.
  void truthVsText(const BinaryExprNode* b, const LiteralNode& lit);

  // The line of the byte at `offset`, for a message that points elsewhere.
  std::int64_t lineOf(std::size_t offset);

  // Once every listener is walked: a policy that leaves every peer to its
  // default, or whose listeners only decide as the default does.
  void defaultFindings(const ProgramNode& program);

  std::string_view source_;
  Report& report_;
  const CheckOptions& options_;

  struct ExprEntry {
    const Node* node;
    bool chained;  // the left operand of an operator
  };
  std::vector<ExprEntry> exprStack_;
  std::vector<Frame> frames_;
  std::vector<std::string_view> globalNames_;
  std::unordered_set<std::string_view> bound_;
  std::unordered_set<std::string_view> unboundGlobals_;
  std::unordered_map<std::string_view, const Node*> globalValues_;
  // Globals that `in` reads a set from, with the test that reads each.
  std::vector<std::pair<std::string_view, const BinaryExprNode*>> testedGlobals_;
  std::string_view param_;

  NameSet assigned_;                         // definitely given a value here
  std::vector<std::string_view> log_;        // assigned_'s additions, in order
  std::vector<std::string_view> thenNames_;  // then-blocks' assignments, for open else-blocks
  std::vector<std::string_view> both_;
  NameSet assignedSomewhere_;  // in the listener so far
  std::vector<std::pair<std::string_view, const Node*>> unboundReads_;
  std::unordered_set<const Node*> inOperands_;  // the listener's names that `in` tests
  std::vector<PendingRead> pendingReads_;       // of every listener so far
  std::vector<std::string_view> knownNames_;    // the globals' names and conn
  std::unordered_map<std::string_view, std::string_view> nearGlobal_;
  std::unordered_set<std::string_view> listenerNames_;
  std::string_view decider_;  // the first listener that decides on every path
  std::string_view firstListener_;
  bool anyMayDecide_ = false;
  bool anyMayAccept_ = false;
  bool anyMayDrop_ = false;
  std::optional<LineIndex> lines_;  // made on first use
};

// The findings of a report put in source order (a stable sort: findings at
// one offset keep the order the walk met them).
void inSourceOrder(Report& r);

}  // namespace qel::checker
