// The walk of a program: globals, then each listener's body block by block
// (no recursion), with definite assignment: which names are given a value on
// every path before they are read, and which listeners decide on every path.
#include "checker/walker.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "checker/suggest.hpp"

namespace qel::checker {

// Takes over what `other` found walking listeners after this walker's
// globals, as if it had walked them itself: `theirs` is other's report.
void Walker::adoptListeners(Walker& other, Report& theirs) {
  // The counts are added in full even when the loop below stops at Report::kMaxKept, so the totals
  // hold while the kept findings are cut off.
  report_.errors += theirs.errors;
  report_.warnings += theirs.warnings;
  for (Finding& f : theirs.findings) {
    if (report_.findings.size() >= Report::kMaxKept) break;
    report_.findings.push_back(std::move(f));
  }
  // From here on the listener state replaces this walker's own instead of merging with it, so this
  // walker must not have walked a listener before the call. The pending reads taken over are
  // judged later, in finishProgram, against this walker's globals.
  listenerNames_ = std::move(other.listenerNames_);
  decider_ = other.decider_;
  firstListener_ = other.firstListener_;
  anyMayDecide_ = other.anyMayDecide_;
  anyMayAccept_ = other.anyMayAccept_;
  anyMayDrop_ = other.anyMayDrop_;
  pendingReads_ = std::move(other.pendingReads_);
  testedGlobals_ = std::move(other.testedGlobals_);
}

// Sorts the global's name into bound_ or unboundGlobals_, which unboundRead consults at the end. A
// value that is wholly one `new` is handled first, because only there is a set file argument
// accepted; it counts as bound even when its argument is reported as an error.
void Walker::checkGlobal(const GlobalNode& g) {
  globalNames_.push_back(g.Name);
  globalValues_.emplace(g.Name, g.Value);
  bool compiled = true;
  if (g.Value && g.Value->kind == NodeKind::New) {
    const auto* n = static_cast<const NewNode*>(g.Value);
    if (n->HasArgument && n->TypeName != "AddressSet") {
      add(Severity::Error, code::SetFile,
          "`new " + std::string(n->TypeName) +
              "` takes no argument, so `qel run` will not start; `new AddressSet('file')` "
              "reads a set file",
          n);
    } else if (n->HasArgument && options_.setFolder) {
      setFile(*n, g.Name);
    }
    newType(n);
    bound_.insert(g.Name);
    return;
  }
  forEachNode(g.Value, [&](const Node* n) {
    if (n->kind == NodeKind::New && static_cast<const NewNode*>(n)->HasArgument) {
      setFileMisplaced(static_cast<const NewNode*>(n));
      // Besides leaving the global unbound, this keeps a later bad operator in the same expression
      // from being reported, as the test below wants `compiled` still true.
      compiled = false;
    } else if (n->kind == NodeKind::New) {
      newType(static_cast<const NewNode*>(n));
    } else if (n->kind == NodeKind::BinaryExpr) {
      const auto* b = static_cast<const BinaryExprNode*>(n);
      if (compiled && !compiles(b->Op)) {
        compiled = false;
        add(Severity::Error, code::GlobalUnbound,
            "global " + quoted(g.Name) + " does not compile (" + quoted(b->Op) +
                " is not an operator that runs), so `qel run` leaves it unbound and every "
                "rule that reads it sees nil",
            b->Offset, tokenEnd(b->Offset));
      }
    } else if (n->kind == NodeKind::Ident || n->kind == NodeKind::MemberAccess) {
      const std::string_view name = n->kind == NodeKind::Ident
                                        ? static_cast<const IdentNode*>(n)->Name
                                        : static_cast<const MemberAccessNode*>(n)->Object;
      std::string m = quoted(name) + " always reads nil here: ";
      m += name == "conn" ? "globals are evaluated once at start-up, with no connection"
                          : "a global's expression sees no other name; write the value itself";
      add(Severity::Warning, code::GlobalReadsName, std::move(m), n);
    }
  });
  (compiled ? bound_ : unboundGlobals_).insert(g.Name);
}

void Walker::checkListener(const ListenerNode& l) {
  if (!listenerNames_.insert(l.Name).second) {
    add(Severity::Warning, code::DuplicateListener,
        "a second listener named " + quoted(l.Name) +
            ": both run, and messages naming one cannot be told from the other; rename one",
        l.Name);
  }
  // decider_ holds the first listener that decides on every path, so each later one gets this
  // finding. It is still walked below, and its decisions still count in the anyMay flags.
  if (!decider_.empty()) {
    add(
        Severity::Warning, code::UnreachableListener,
        [&] {
          return "listener " + quoted(l.Name) + " never runs: listener " + quoted(decider_) +
                 " before it decides on every path";
        },
        l.Name);
  }
  if (l.Param != "conn" && !l.Param.empty()) {
    add(Severity::Warning, code::ConnectionName,
        "the connection is always named `conn`, whatever the brackets say: " + quoted(l.Param) +
            " reads nil; write `listener " + std::string(l.Name) + "(conn)`",
        l.Param);
  }
  if (firstListener_.empty()) firstListener_ = l.Name;
  param_ = l.Param;
  const BodyResult r = body(l);
  anyMayDecide_ = anyMayDecide_ || r.mayDecide;
  anyMayAccept_ = anyMayAccept_ || r.mayAccept;
  anyMayDrop_ = anyMayDrop_ || r.mayDrop;
  if (r.alwaysDecides && decider_.empty()) decider_ = l.Name;
}

// Must run after the globals and listeners are walked: only then is bound_ complete, so a listener
// may read a global declared further down without a finding.
void Walker::finishProgram(const ProgramNode& program) {
  checkDirectives(program);
  testedGlobals();
  for (const PendingRead& r : pendingReads_) unboundRead(r);
  defaultFindings(program);
}

void Walker::defaultFindings(const ProgramNode& program) {
  // The default as `qel run` reads it: the last @default; one that does not
  // read is reported on its own, and left at accept here.
  directives::Values policy = directives::Defaults();
  const directives::DirectiveInfo& row = directives::Row(directives::Id::Default);
  // No early exit: each matching directive is read over the one before, so `drop` followed by
  // `accept` ends at accept.
  for (const DirectiveNode& d : program.Directives) {
    if (d.Key == row.key) (void)directives::Read(row, d.Value, policy);
  }
  const bool drops = policy.byDefault == directives::Decision::Drop;
  const std::string byDefault = drops ? "dropped by default" : "accepted by default";
  if (program.Listeners.empty()) {
    // Never what was meant: an emptied file must not pass the check.
    add(Severity::Error, code::NoDecision,
        "the policy has no listener, so every peer is " + byDefault, 0, 0);
  } else if (!anyMayDecide_) {
    add(Severity::Warning, code::NoDecision,
        "no listener ever runs `accept` or `drop`, so every peer is " + byDefault, firstListener_);
  } else if (!decider_.empty()) {
    // A listener decides on every path: no peer reaches the default.
  } else if (!drops && !anyMayDrop_) {
    add(Severity::Warning, code::SameDecision,
        "no listener ever runs `drop`, so every peer is accepted: those no listener accepts are "
        "accepted by default; to accept only the peers the listeners accept, write `@default "
        "drop`",
        firstListener_);
  } else if (drops && !anyMayAccept_) {
    add(Severity::Warning, code::SameDecision,
        "no listener ever runs `accept`, so every peer is dropped: those no listener drops are "
        "dropped by `@default drop`; to drop only the peers the listeners drop, write `@default "
        "accept`",
        firstListener_);
  }
}

// Walks the blocks with an explicit stack, one Frame for each open block. An `if` pushes its then
// block; when that ends, its else block takes its place; when that ends, the two are merged into
// the frame below. alwaysDecides is what the outermost frame ends with, while the may flags are
// set by any decision met.
Walker::BodyResult Walker::body(const ListenerNode& l) {
  assigned_.clear();
  log_.clear();
  thenNames_.clear();
  assignedSomewhere_.clear();
  unboundReads_.clear();
  inOperands_.clear();

  BodyResult result;
  std::vector<Frame>& stack = frames_;
  stack.clear();
  stack.emplace_back(l.Body);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.stmts.size()) {
      const Node* s = f.stmts[f.next++];
      if (s && s->kind == NodeKind::If) {
        const auto* i = static_cast<const IfNode*>(s);
        // The condition is read before the branch is pushed, so a name first assigned inside the
        // `if` does not count as given here.
        read(i->Condition);
        Frame branch(i->Consequence);
        // An earlier drop is handed down because it has run before the branch. An earlier accept
        // is not, so `accept` followed by `if c then drop end` brings no finding, while both
        // decisions in one block do.
        branch.dropped = f.dropped;
        branch.owner = i;
        branch.mark = log_.size();
        // The push may move the stack's storage, so `f` must not be used after it.
        stack.push_back(branch);
      } else if (s) {
        statement(s, f, result);
      }
      continue;
    }
    Frame done = std::move(f);
    stack.pop_back();
    if (!done.owner) {
      result.alwaysDecides = done.decides;
      break;
    }
    // An accept in a branch may have run before what follows the if.
    Frame& outer = stack.back();
    if (!outer.accepted) outer.accepted = done.accepted;
    // The else frame is pushed even when the Alternative is empty: it then assigns and decides
    // nothing, so the merge keeps no name and no certain decision from the then block.
    if (!done.inElse) {
      Frame other(done.owner->Alternative);
      other.dropped = outer.dropped;
      other.thenBegin = thenNames_.size();
      // The names are copied out before undo cuts them from log_. thenNames_ serves nested ifs as
      // a stack, each one owning the part from its thenBegin on.
      thenNames_.insert(thenNames_.end(), log_.begin() + static_cast<std::ptrdiff_t>(done.mark),
                        log_.end());
      undo(done.mark);
      other.owner = done.owner;
      other.inElse = true;
      other.mark = log_.size();
      other.thenDecides = done.decides;
      stack.push_back(std::move(other));
    } else {
      // Assigned after the if: what both branches assigned.
      both_.clear();
      // With `a` and `b` assigned in then and `b` and `c` in else, only `b` survives. Both spans
      // point into vectors that the resize and undo below shorten, so both_ must be filled first.
      const std::span<const std::string_view> inThen =
          std::span(thenNames_).subspan(done.thenBegin);
      const std::span<const std::string_view> inElse = std::span(log_).subspan(done.mark);
      if (inThen.size() * inElse.size() <= 64) {  // a few names: no table needed
        for (std::string_view n : inElse) {
          if (std::find(inThen.begin(), inThen.end(), n) != inThen.end()) both_.push_back(n);
        }
      } else {
        const std::unordered_set<std::string_view> then(inThen.begin(), inThen.end());
        for (std::string_view n : inElse) {
          if (then.count(n)) both_.push_back(n);
        }
      }
      thenNames_.resize(done.thenBegin);
      // Undo comes before assign: the surviving names are then logged anew as the enclosing
      // block's own, so an outer `if` can take them back or merge them in its turn.
      undo(done.mark);
      for (std::string_view n : both_) assign(n);
      if (done.thenDecides && done.decides) stack.back().decides = true;
    }
  }
  // Waits for the end of the body, when assignedSomewhere_ holds the names from all branches, also
  // those assigned after the read.
  reportUnboundReads();
  return result;
}

void Walker::assign(std::string_view name) {
  // Only a newly assigned name is logged. If `x` has a value before an `if` and gets another
  // inside it, the log stays as it is and undo leaves `x` assigned.
  if (assigned_.insert(name)) {
    log_.push_back(name);
    assignedSomewhere_.insert(name);
  }
}

// Takes back the assignments logged since `mark` and leaves earlier ones. assignedSomewhere_ is
// not touched, so it still knows names that only one branch assigned.
void Walker::undo(std::size_t mark) {
  for (std::size_t i = mark; i < log_.size(); ++i) assigned_.erase(log_[i]);
  log_.resize(mark);
}

void Walker::decision(const Node* s, Frame& f, BodyResult& result) {
  f.decides = true;
  result.mayDecide = true;
  const bool accept = s->kind == NodeKind::Accept;
  (accept ? result.mayAccept : result.mayDrop) = true;
  // An accept looks for an earlier drop, and a drop for an earlier accept. `if c then accept end`
  // followed by `drop` is reported, since body() copies a branch's accept outwards; a branch's
  // drop is not copied.
  if (const Node* before = accept ? f.dropped : f.accepted) {
    add(
        Severity::Error, code::AcceptAndDrop,
        [&] {
          const std::string line = std::to_string(lineOf(before->Offset));
          if (accept) {
            return "this `accept` does nothing: the `drop` on line " + line +
                   " runs before it on the same path, and a drop always wins (a decision does "
                   "not end the listener); is an `end` missing?";
          }
          return "drop wins here over the `accept` on line " + line +
                 ", which runs before it on the same path (a decision does not end the "
                 "listener); is an `end` missing, or does this `drop` belong in an `else`?";
        },
        s);
  }
  const Node*& mine = accept ? f.accepted : f.dropped;
  if (!mine) mine = s;
}

std::int64_t Walker::lineOf(std::size_t offset) {
  if (!lines_) lines_.emplace(source_);
  return lines_->lineOf(clamp(offset));
}

void Walker::statement(const Node* s, Frame& f, BodyResult& result) {
  switch (s->kind) {
    case NodeKind::Accept:
    case NodeKind::Drop:
      decision(s, f, result);
      return;
    case NodeKind::Assign: {
      const auto* a = static_cast<const AssignNode*>(s);
      // The value comes first: in `x = x + 1` the right-hand `x` is looked up before the
      // assignment counts.
      read(a->Value);
      assign(a->Name);
      return;
    }
    case NodeKind::Append:
    case NodeKind::Remove: {
      const bool append = s->kind == NodeKind::Append;
      const std::string_view list = append ? static_cast<const AppendNode*>(s)->Collection
                                           : static_cast<const RemoveNode*>(s)->Collection;
      // The list is read, not assigned: appending to a name without a value does not count as
      // giving it one. The whole statement is passed as the node, which unboundRead recognises by
      // its kind.
      readName(list, s);
      read(append ? static_cast<const AppendNode*>(s)->Value
                  : static_cast<const RemoveNode*>(s)->Value);
      return;
    }
    case NodeKind::Ident: {
      const std::string_view name = static_cast<const IdentNode*>(s)->Name;
      // A misspelt `accept` or `drop` is a certain mistake; another name
      // alone is only a statement that does nothing.
      const std::string_view near = Nearest(name, {"accept", "drop"});
      // `acept` is one edit from `accept` and becomes an error; `foo` is near neither word and
      // stays a warning. The name is not passed to readName, so it gets no unbound finding on top.
      add(
          near.empty() ? Severity::Warning : Severity::Error, code::NoEffect,
          [&] {
            std::string m = quoted(name) + " stands alone and does nothing: it decides nothing";
            if (!near.empty()) m += "; did you mean " + quoted(near) + "?";
            return m;
          },
          s);
      return;
    }
    default: {
      add(
          Severity::Warning, code::NoEffect,
          [&] {
            std::string m =
                "this expression stands alone and does nothing: its value is thrown away";
            if (const Node* e = Ungrouped(s); e->kind == NodeKind::BinaryExpr) {
              const auto* b = static_cast<const BinaryExprNode*>(e);
              if (b->Op == "==" && b->Left->kind == NodeKind::Ident) {
                m += "; to give " + quoted(static_cast<const IdentNode*>(b->Left)->Name) +
                     " a value, write `=`";
              } else if (isComparison(b->Op)) {
                m += "; a test belongs in `if ... then ... end`";
              }
            }
            return m;
          },
          s);
      read(s);
      return;
    }
  }
}

// Checks an expression a listener evaluates. (The checks it makes walk no
// expression of their own: forEachNode is not reentrant.)
void Walker::read(const Node* root) {
  if (!root) return;
  forEachNode(root, [&](const Node* n, bool chained) {
    switch (n->kind) {
      case NodeKind::Ident:
        readName(static_cast<const IdentNode*>(n)->Name, n);
        break;
      case NodeKind::MemberAccess:
        member(static_cast<const MemberAccessNode*>(n));
        break;
      case NodeKind::BinaryExpr:
        binary(static_cast<const BinaryExprNode*>(n));
        if (!chained) chain(n);
        break;
      case NodeKind::LogicalExpr:
        if (!chained) chain(n);
        break;
      case NodeKind::New:
        if (static_cast<const NewNode*>(n)->HasArgument) {
          setFileMisplaced(static_cast<const NewNode*>(n));
        } else {
          newType(static_cast<const NewNode*>(n));
        }
        break;
      default:
        break;
    }
  });
}

// `at` is the node that reads the name: its range is the finding's. Whether
// a global binds the name is known once the whole program is read.
void Walker::readName(std::string_view name, const Node* at) {
  if (name == "conn" || assigned_.contains(name)) return;
  unboundReads_.push_back({name, at});
}

// Once the whole listener is walked: whether the name is ever given a value
// in it says which mistake it was, if no global binds it.
void Walker::reportUnboundReads() {
  std::vector<std::string_view> locals;
  std::unordered_map<std::string_view, std::string_view> near;  // a listener reads a name often
  for (const auto& [name, at] : unboundReads_) {
    // What is known of the listener is copied here because the next body() clears these sets.
    // inOperands_ is asked by node, not by name, so another read of the same name is not marked
    // with it.
    PendingRead r{name, at, assignedSomewhere_.contains(name), {}, inOperands_.count(at) > 0};
    // A near local is looked for only if the name is never assigned in the listener; otherwise the
    // message is about paths and needs no suggestion. `near` remembers each answer, an empty one
    // too, so a name read often is compared once.
    if (!r.assignedInListener && !assignedSomewhere_.empty()) {
      if (locals.empty()) locals = assignedSomewhere_.names();
      auto [it, fresh] = near.emplace(name, std::string_view());
      if (fresh) it->second = Nearest(name, locals);
      r.nearLocal = it->second;
    }
    pendingReads_.push_back(r);
  }
}

void Walker::unboundRead(const PendingRead& r) {
  const std::string_view name = r.name;
  if (bound_.count(name)) return;
  const auto write = [&] {
    std::string m;
    if (unboundGlobals_.count(name)) {
      m = quoted(name) +
          " reads nil: the global's expression does not compile, so it is "
          "left unbound";
    } else if (r.assignedInListener) {
      m = quoted(name) +
          " may read nil here: it is not given a value on every path before this point";
    } else {
      m = quoted(name) + " is not defined, so it reads nil";
      std::string_view near = r.nearLocal;
      if (near.empty()) {
        // Filled on first use and then kept, so the globals must all be walked by then. With
        // `conn` in the list, `con` (three letters, one edit allowed) can be answered with it.
        if (knownNames_.empty()) {
          knownNames_.assign(globalNames_.begin(), globalNames_.end());
          knownNames_.push_back("conn");
        }
        auto [it, fresh] = nearGlobal_.emplace(name, std::string_view());
        if (fresh) it->second = Nearest(name, knownNames_);
        near = it->second;
      }
      if (!near.empty()) m += "; did you mean " + quoted(near) + "?";
    }
    return m;
  };
  // A set `in` tests that is never bound is nil on every run: `in` faults
  // there, and every peer that reaches it is dropped.
  const Severity severity = r.testedByIn && (unboundGlobals_.count(name) || !r.assignedInListener)
                                ? Severity::Error
                                : Severity::Warning;
  const Node* at = r.at;
  // Here the node is the whole statement, so the range is cut to the length of the list's name
  // instead of covering the value as well.
  if (at->kind == NodeKind::Append || at->kind == NodeKind::Remove) {
    add(severity, code::UnboundName, write, at->Offset, at->Offset + name.size());
  } else {
    add(severity, code::UnboundName, write, at);
  }
}

Report Check(const ProgramNode& program, std::string_view source, const CheckOptions& options) {
  Report report;
  Walker walker(source, report, options);
  // The order is globals, listeners, then finish, which judges the reads put off until now.
  // Sorting comes last because finish adds findings too.
  for (const GlobalNode& g : program.Globals) walker.global(g);
  for (const ListenerNode& l : program.Listeners) walker.listener(l);
  walker.finish(program);
  inSourceOrder(report);
  return report;
}

}  // namespace qel::checker
