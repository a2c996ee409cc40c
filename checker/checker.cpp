/*
 * Walks a parsed policy and gathers errors and warnings, each with a code, a message and a range
 * of bytes in the source. Globals and listeners are walked separately, so a question a listener
 * raises about a global is queued and answered in a closing pass over the whole program. For a
 * large script the listeners are walked on a second thread while the parse still runs; the two
 * walks fill separate reports, which are merged once that thread has been joined. The findings are
 * then sorted by position. A script that does not parse yields that one finding alone.
 */
#include "checker/checker.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "bytecode/conn_fields.hpp"
#include "checker/addresses.hpp"
#include "checker/suggest.hpp"
#include "compiler/compiler.hpp"
#include "parser/directives.hpp"
#include "parser/parser.hpp"
#include "sets/endpoint.hpp"
#include "sets/read.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

using namespace parser;

namespace {

// The codes, as the language guide describes them.
namespace code {
// Findings and the table below hold views of these texts. They live as long as the process, so a
// report may outlast the script it was made from.
constexpr std::string_view ParseError = "parse-error";
constexpr std::string_view UnsupportedOperator = "unsupported-operator";
constexpr std::string_view GlobalUnbound = "global-unbound";
constexpr std::string_view ListenValue = "listen-value";
constexpr std::string_view UnknownDirective = "unknown-directive";
constexpr std::string_view ProxyValue = "proxy-value";
constexpr std::string_view ReusePortValue = "reuseport-value";
constexpr std::string_view LogValue = "log-value";
constexpr std::string_view MetricsValue = "metrics-value";
constexpr std::string_view NoEffect = "no-effect";
constexpr std::string_view UnboundName = "unbound-name";
constexpr std::string_view GlobalReadsName = "global-reads-name";
constexpr std::string_view ConnectionName = "connection-name";
constexpr std::string_view UnknownField = "unknown-field";
constexpr std::string_view MemberNotConn = "member-not-conn";
constexpr std::string_view NumberVsText = "number-vs-text";
constexpr std::string_view AddressForm = "address-form";
constexpr std::string_view LinkLocal = "link-local";
constexpr std::string_view EmbeddedIpv4 = "embedded-ipv4";
constexpr std::string_view FixedField = "fixed-field";
constexpr std::string_view ComparisonGrouping = "comparison-grouping";
constexpr std::string_view DuplicateListener = "duplicate-listener";
constexpr std::string_view UnreachableListener = "unreachable-listener";
constexpr std::string_view NoDecision = "no-decision";
constexpr std::string_view SetLiteral = "set-literal";
constexpr std::string_view SetFile = "set-file";
constexpr std::string_view SetKind = "set-kind";
}  // namespace code

// Codes() hands out this table by reference. Nothing ties it to the constants above, so a new code
// needs a row here as well.
const std::vector<CodeInfo> kCodes = {
    {code::ParseError, "the script does not parse"},
    {code::UnsupportedOperator, "an operator that parses but does not compile"},
    {code::GlobalUnbound, "a global whose expression does not compile, left unbound"},
    {code::ListenValue, "a @listen value that is not a port"},
    {code::UnknownDirective, "a directive that is ignored"},
    {code::ProxyValue, "a @proxy value that is not a set of addresses"},
    {code::ReusePortValue, "a @reuseport value other than on or off"},
    {code::LogValue, "a @log value other than console or json"},
    {code::MetricsValue, "a @metrics value that is not an address and port"},
    {code::NoEffect, "an expression standing alone as a statement"},
    {code::UnboundName, "a name that reads nil"},
    {code::GlobalReadsName, "a global's expression that reads a name"},
    {code::ConnectionName, "a listener whose connection is not named conn"},
    {code::UnknownField, "a member conn does not have"},
    {code::MemberNotConn, "a member read on something other than conn"},
    {code::NumberVsText, "a number compared for equality with text"},
    {code::AddressForm, "an address not written as the server shows it"},
    {code::LinkLocal, "a link-local address"},
    {code::EmbeddedIpv4, "an IPv6 address that carries an IPv4 one"},
    {code::FixedField, "a rule on a member whose value is fixed"},
    {code::ComparisonGrouping, "comparisons joined by and/or, which group left to right"},
    {code::DuplicateListener, "two listeners with one name"},
    {code::UnreachableListener, "a listener that never runs"},
    {code::NoDecision, "a policy that accepts every peer by default"},
    {code::SetLiteral, "a set written as text that does not read"},
    {code::SetFile, "a set file named where it is not read"},
    {code::SetKind,
     "a membership test that never holds: an address against ports, or a port "
     "against addresses"},
};

// The two-byte case needs `=` second, so a lone `=` and words such as `in` or `or` give false.
// Callers may pass any operator text, the empty one included.
bool isComparison(std::string_view op) {
  // One or two bytes: < > <= >= == != (read without a call per candidate).
  if (op.empty() || op.size() > 2) return false;
  const char a = op[0];
  if (op.size() == 1) return a == '<' || a == '>';
  return op[1] == '=' && (a == '<' || a == '>' || a == '=' || a == '!');
}

// Whether an operator has an instruction; comparisons, the common case, do.
bool compiles(std::string_view op) { return isComparison(op) || compiler::CompilesOperator(op); }

// `text` quoted for a message, control bytes escaped, long texts cut short.
std::string quoted(std::string_view text) {
  // The limit counts bytes of the text before escaping, so escapes can make the result longer. A
  // text of 61 bytes shows its first 60, then three dots.
  constexpr std::size_t kLongest = 60;
  const std::string_view shown = text.substr(0, kLongest);
  std::string out;
  // Five bytes more than the text: two backquotes and the three dots of a cut text.
  out.reserve(shown.size() + 5);
  out += '`';
  // Names, the common case, are printable ASCII and need no escaping.
  if (std::all_of(shown.begin(), shown.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    out += shown;
  } else {
    // Bytes from 0x80 up also come here: as a signed char they are below 0x20, as an unsigned one
    // above 0x7e.
    out += stdlib::EscapeControls(shown);
  }
  if (text.size() > kLongest) out += "...";
  out += '`';
  return out;
}

// A literal as it would be written in a script.
std::string literalText(const LiteralNode& l) {
  // The quotes are added before quoted() cuts, so they count towards its limit, and a long literal
  // loses its closing quote along with its tail.
  if (l.Kind != "string") return quoted(l.Value.text());
  return quoted("'" + std::string(l.Value.text()) + "'");
}

// A set of names, in the order they came. A listener gives values to a few
// names, so they are looked for one by one until there are many.
class NameSet {
 public:
  bool contains(std::string_view name) const {
    // The index is either empty or holds exactly the names in names_. An empty one means the list
    // has to be searched, not that the set is empty.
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
      // The 17th name builds the index from the whole list; from then on insert and erase keep
      // both in step. Filling it with the new name alone would make contains() miss the first
      // sixteen.
      index_.insert(names_.begin(), names_.end());
    }
    return true;
  }
  void erase(std::string_view name) {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) return;
    // Erasing from the middle keeps the order of the remaining names. The index is not dropped
    // when the set shrinks back below the limit; once its last name goes, the list is empty too,
    // so contains() still answers rightly.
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

// Holds the state of one walk. The order of calls is global() for the globals, listener() for the
// listeners in source order, then finish() once. The listener checks must not consult bound_,
// unboundGlobals_ or globalValues_, because a walker on the listener thread never sees a global;
// they queue what they need in pendingReads_ and testedGlobals_, which finish() settles. Names and
// nodes are kept as views and pointers, so the source and the parsed program must outlive the
// walk.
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
  void adoptListeners(Walker& other, Report& theirs) {
    // The totals are added whole, while the findings stop at the cap, as in keeps(). This walker's
    // global findings come first in the list, so the same ones are kept as in a walk on one
    // thread.
    report_.errors += theirs.errors;
    report_.warnings += theirs.warnings;
    for (Finding& f : theirs.findings) {
      if (report_.findings.size() >= Report::kMaxKept) break;
      report_.findings.push_back(std::move(f));
    }
    // These replace this walker's own values rather than add to them, which holds only while this
    // walker has walked no listener itself. The walk of `other` must have ended.
    listenerNames_ = std::move(other.listenerNames_);
    decider_ = other.decider_;
    firstListener_ = other.firstListener_;
    anyMayDecide_ = other.anyMayDecide_;
    pendingReads_ = std::move(other.pendingReads_);
    testedGlobals_ = std::move(other.testedGlobals_);
  }

 private:
  // --- where things are ---

  std::size_t clamp(std::size_t offset) const { return std::min(offset, source_.size()); }

  // The offset of a view into the source, or npos for a view of other text.
  std::size_t offsetOf(std::string_view view) const {
    // One past the last byte is accepted, so an empty view at the end of the source still has a
    // place.
    if (view.data() < source_.data() || view.data() > source_.data() + source_.size()) {
      return std::string_view::npos;
    }
    return static_cast<std::size_t>(view.data() - source_.data());
  }

  std::size_t tokenEnd(std::size_t at) const {
    if (at >= source_.size()) return source_.size();
    // At least one byte, so that text the lexer matches nothing in still gives a visible range,
    // and the loop in endOf() moves forward.
    const lexer::RowMatch m = lexer::matchToken(source_.substr(at));
    return at + std::max<std::size_t>(m.Length, 1);
  }

  std::size_t startOf(const Node* n) const {
    // The Offset of a binary or logical node is not where its text begins: for `a == b` it marks
    // the operator. The leftmost operand gives the start, found in a loop so that a long chain
    // uses no call stack.
    while (n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr) {
      n = n->kind == NodeKind::BinaryExpr ? static_cast<const BinaryExprNode*>(n)->Left
                                          : static_cast<const LogicalExprNode*>(n)->Left;
    }
    return clamp(n->Offset);
  }

  std::size_t endOf(const Node* n) const {
    // Follows the rightmost part down to a leaf, whose end is the end of the whole. For an `if`
    // that is the end of its condition, so a finding on one does not cover its block.
    for (;;) {
      switch (n->kind) {
        case NodeKind::BinaryExpr:
          n = static_cast<const BinaryExprNode*>(n)->Right;
          continue;
        case NodeKind::LogicalExpr:
          n = static_cast<const LogicalExprNode*>(n)->Right;
          continue;
        case NodeKind::Assign:
          n = static_cast<const AssignNode*>(n)->Value;
          continue;
        case NodeKind::Append:
          n = static_cast<const AppendNode*>(n)->Value;
          continue;
        case NodeKind::Remove:
          n = static_cast<const RemoveNode*>(n)->Value;
          continue;
        case NodeKind::If:
          n = static_cast<const IfNode*>(n)->Condition;
          continue;
        case NodeKind::MemberAccess: {
          const std::string_view field = static_cast<const MemberAccessNode*>(n)->Field;
          const std::size_t at = offsetOf(field);
          // The end is taken from the field's own view, which covers `conn . ip` with spaces as
          // well. When the field is not a view of the source, the first token has to do.
          if (at != std::string_view::npos) return clamp(at + field.size());
          return tokenEnd(n->Offset);
        }
        case NodeKind::New: {
          // "new" T "(" [text] ")": up to the closing bracket.
          std::size_t at = clamp(n->Offset);
          // The tokens are `new`, the type, `(` and `)`, with the text between the brackets as a
          // fifth. tokenEnd() is called at the start of a token, so the spaces before it are
          // skipped first.
          const int tokens = static_cast<const NewNode*>(n)->HasArgument ? 5 : 4;
          for (int i = 0; i < tokens && at < source_.size(); ++i) {
            while (at < source_.size() && std::isspace(static_cast<unsigned char>(source_[at])))
              ++at;
            at = tokenEnd(at);
          }
          return at;
        }
        default:
          return tokenEnd(n->Offset);
      }
    }
  }

  std::string textOf(const Node* n) const {
    const std::size_t b = startOf(n);
    // Guards the length below: if the end came out before the start, the unsigned subtraction
    // would wrap round.
    const std::size_t e = std::max(b, endOf(n));
    return std::string(source_.substr(b, e - b));
  }

  // --- reporting ---

  // A finding's message: its text, or a function that writes it, called only
  // for a finding that is kept (past the cap, findings are only counted).
  static std::string messageText(std::string text) { return text; }
  // The constraint keeps the two overloads apart: a string cannot be called and goes to the one
  // above, a lambda does not convert to a string and comes here.
  template <std::invocable Write>
  static std::string messageText(Write&& write) {
    return write();
  }

  // Counts a finding of `severity`; true while it is to be kept.
  bool keeps(Severity severity) {
    (severity == Severity::Error ? report_.errors : report_.warnings) += 1;
    // Counting comes before the test, so errors and warnings stay exact even when the list of
    // findings is full. Callers must go through here once per finding, and before they build the
    // message.
    return report_.findings.size() < Report::kMaxKept;
  }

  template <class Message>
  void add(Severity severity, std::string_view c, Message&& message, std::size_t begin,
           std::size_t end) {
    if (!keeps(severity)) return;
    // Offsets are brought into the source and put in order, so a kept finding satisfies begin <=
    // end <= source size whatever the caller passed.
    begin = clamp(begin);
    end = std::max(begin, clamp(end));
    report_.findings.push_back(
        Finding{severity, c, messageText(std::forward<Message>(message)), begin, end});
  }
  template <class Message>
  void add(Severity severity, std::string_view c, Message&& message, const Node* n) {
    // The range is worked out after the cap test, so a finding that is merely counted costs no
    // walk down the expression.
    if (!keeps(severity)) return;
    const std::size_t begin = startOf(n);
    report_.findings.push_back(Finding{severity, c, messageText(std::forward<Message>(message)),
                                       begin, std::max(begin, endOf(n))});
  }
  template <class Message>
  void add(Severity severity, std::string_view c, Message&& message, std::string_view view) {
    const std::size_t at = offsetOf(view);
    // Text that is not part of the source has no position; the finding is still reported, at the
    // start of the script with an empty range.
    if (at == std::string_view::npos) {
      add(severity, c, std::forward<Message>(message), 0, 0);
    } else {
      add(severity, c, std::forward<Message>(message), at, at + view.size());
    }
  }

  // --- directives ---

  void directives(const ProgramNode& program) {
    // Gathered once, for both the nearest-name search and the full list that the message falls
    // back on.
    std::vector<std::string_view> keys;
    for (const DirectiveInfo& d : kDirectives) keys.push_back(d.key);
    for (const DirectiveNode& d : program.Directives) {
      if (!FindDirective(d.Key)) {
        std::string m = quoted(d.Key) + " is not a directive, so it is ignored";
        if (std::string_view near = Nearest(d.Key, keys); !near.empty()) {
          m += "; did you mean " + quoted(near) + "?";
        } else {
          m += " (the directives are";
          for (std::string_view k : keys) m += " " + std::string(k);
          m += ")";
        }
        add(Severity::Warning, code::UnknownDirective, std::move(m), d.Key);
        continue;
      }
      // Unlike the directives below, each @listen in the script is checked.
      if (d.Key == "@listen") listenValue(d.Value);
    }
    // Of @proxy, @reuseport, @log and @metrics only the last is read, as
    // `qel run` reads them.
    const DirectiveNode* proxy = nullptr;
    const DirectiveNode* reusePort = nullptr;
    const DirectiveNode* log = nullptr;
    const DirectiveNode* metrics = nullptr;
    for (const DirectiveNode& d : program.Directives) {
      // A later directive overwrites an earlier one, so a bad value followed by a good one of the
      // same key gives no finding. With `@log xml` and then `@log json`, json alone is looked at.
      if (d.Key == "@proxy") proxy = &d;
      if (d.Key == "@reuseport") reusePort = &d;
      if (d.Key == "@log") log = &d;
      if (d.Key == "@metrics") metrics = &d;
    }
    if (proxy) proxyValue(proxy->Value);
    if (reusePort && reusePort->Value != "on" && reusePort->Value != "off") {
      add(Severity::Error, code::ReusePortValue,
          quoted(reusePort->Value) + " is not on or off: `qel run` will not start",
          reusePort->Value);
    }
    if (log && log->Value != "console" && log->Value != "json") {
      add(Severity::Error, code::LogValue,
          quoted(log->Value) + " is not console or json: `qel run` will not start", log->Value);
    }
    if (metrics) metricsValue(metrics->Value);
  }

  void metricsValue(std::string_view value) {
    // `text` is what gets read, without its quotes; `value` keeps them and is what the finding
    // points at. The length test stops a lone quote from being taken as both the opening and the
    // closing one.
    std::string_view text = value;
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
        text.back() == text.front()) {
      text = text.substr(1, text.size() - 2);
    }
    const auto endpoint = sets::ReadEndpoint(text);
    if (!endpoint.ok()) {
      add(Severity::Error, code::MetricsValue,
          "@metrics: " + stdlib::EscapeControls(endpoint.error()) + "; `qel run` will not start",
          value);
    } else if (endpoint.value().port == 0) {
      add(Severity::Warning, code::MetricsValue,
          "port 0 lets the system pick a different free port at every start, so a scraper "
          "cannot be told where to look; give a port (1 to 65535)",
          value);
    }
  }

  void proxyValue(std::string_view value) {
    std::string_view text = value;
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
        text.back() == text.front()) {
      text = text.substr(1, text.size() - 2);
    }
    // The set is read just to learn whether it parses and of which kind it is; nothing of it is
    // kept.
    const auto set = sets::ReadSetLiteral(text);
    if (!set.ok()) {
      add(Severity::Error, code::ProxyValue,
          "@proxy does not read as a set: " + stdlib::EscapeControls(set.error().message) +
              "; `qel run` will not start",
          value);
    } else if (!std::holds_alternative<sets::AddressSet>(set.value())) {
      add(Severity::Error, code::ProxyValue,
          "@proxy names ports: it takes the balancers' addresses and prefixes; `qel run` will "
          "not start",
          value);
    }
  }

  void listenValue(std::string_view value) {
    // Quotes are not taken off here as they are for @proxy and @metrics: the quoted port is itself
    // the error. Returning keeps the text from being looked up as a service name too.
    if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
      add(Severity::Error, code::ListenValue,
          "a quoted port keeps its quotes and cannot be listened on: write the number alone, "
          "such as `@listen 9000`",
          value);
      return;
    }
    if (!value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      unsigned long port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars reports a number too large for the type through `ec` and leaves `port` at 0.
      // The error has to be tested before the port 0 case, or an overflowing number would get the
      // wrong message.
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        add(Severity::Error, code::ListenValue,
            quoted(value) + " is not a port: `qel run` will not start; a port is 1 to 65535",
            value);
      } else if (port == 0) {
        add(Severity::Warning, code::ListenValue,
            "port 0 lets the system pick a different free port at every start; give the port "
            "peers will connect to (1 to 65535)",
            value);
      }
      // Digits are settled here, good or bad; only other text goes on to the lookup.
      return;
    }
    // A word is looked up as a service name, as `qel run` will.
    addrinfo hints{};
    // With no host given, this asks for addresses to bind to, so the answer depends on the service
    // name alone. It comes from the machine the check runs on.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo needs a terminated string, which a view into the source is not.
    const std::string name(value);
    if (getaddrinfo(nullptr, name.c_str(), &hints, &found) == 0) {
      // Only success matters; the list belongs to the caller and must be freed.
      freeaddrinfo(found);
      add(Severity::Warning, code::ListenValue,
          quoted(value) +
              " is not a number: it is listened on as the port the system's service list gives "
              "it; write the port number",
          value);
    } else {
      add(Severity::Error, code::ListenValue,
          quoted(value) + " is not a port: `qel run` will not start; a port is 1 to 65535", value);
    }
  }

  // --- globals ---

  void checkGlobal(const GlobalNode& g) {
    globalNames_.push_back(g.Name);
    globalValues_.emplace(g.Name, g.Value);
    bool compiled = true;
    // A `new` that is the whole value is the one place where a set file may be named. One nested
    // deeper in an expression is caught by the walk below.
    if (g.Value && g.Value->kind == NodeKind::New) {
      const auto* n = static_cast<const NewNode*>(g.Value);
      if (n->HasArgument && n->TypeName != "AddressSet") {
        add(Severity::Error, code::SetFile,
            "`new " + std::string(n->TypeName) +
                "` takes no argument, so `qel run` will not start; `new AddressSet('file')` "
                "reads a set file",
            n);
      } else if (n->HasArgument && options_.setFolder) {
        setFile(*n);
      }
      // Bound even after an error above, so that one mistake does not also bring an unbound-name
      // warning at each place that reads the global.
      bound_.insert(g.Name);
      return;
    }
    forEachNode(g.Value, [&](const Node* n) {
      if (n->kind == NodeKind::New && static_cast<const NewNode*>(n)->HasArgument) {
        setFileMisplaced(static_cast<const NewNode*>(n));
        compiled = false;
      } else if (n->kind == NodeKind::BinaryExpr) {
        const auto* b = static_cast<const BinaryExprNode*>(n);
        // Testing `compiled` first limits this to the first bad operator. In an expression with
        // two of them the second gets no finding of its own, since one is enough to leave the
        // global unbound.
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
        // A member access is reported for its object's name, so `conn.ip` in a global speaks of
        // `conn`. The finding's range still covers the whole access.
        std::string m = quoted(name) + " always reads nil here: ";
        m += name == "conn" ? "globals are evaluated once at start-up, with no connection"
                            : "a global's expression sees no other name; write the value itself";
        add(Severity::Warning, code::GlobalReadsName, std::move(m), n);
      }
    });
    (compiled ? bound_ : unboundGlobals_).insert(g.Name);
  }

  // Calls `visit` on every node of an expression, without recursion.
  template <class Visit>
  void forEachNode(const Node* root, Visit visit) {
    // The stack is a member so that its storage is reused from one expression to the next. That is
    // why `visit` must not start another walk: it would clear the nodes still waiting here.
    exprStack_.clear();
    exprStack_.push_back(root);
    while (!exprStack_.empty()) {
      const Node* n = exprStack_.back();
      exprStack_.pop_back();
      if (!n) continue;
      visit(n);
      if (n->kind == NodeKind::BinaryExpr) {
        const auto* b = static_cast<const BinaryExprNode*>(n);
        // The right side goes in first so that the left one comes out first, which visits leaves
        // in source order. An operator is visited before its operands.
        exprStack_.push_back(b->Right);
        exprStack_.push_back(b->Left);
      } else if (n->kind == NodeKind::LogicalExpr) {
        const auto* l = static_cast<const LogicalExprNode*>(n);
        exprStack_.push_back(l->Right);
        exprStack_.push_back(l->Left);
      }
    }
  }

  // --- listeners ---

  void checkListener(const ListenerNode& l) {
    // The second listener is still walked in full, since both run.
    if (!listenerNames_.insert(l.Name).second) {
      add(Severity::Warning, code::DuplicateListener,
          "a second listener named " + quoted(l.Name) +
              ": both run, and messages naming one cannot be told from the other; rename one",
          l.Name);
    }
    // Tested before this listener's own body can set decider_, so a listener is compared with
    // earlier ones alone. Once set, the name stays, and all later listeners are reported against
    // that first one.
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
    // member() compares objects with this name to explain a read such as `c.ip` under `listener
    // x(c)`, so it has to be set before the body is walked.
    param_ = l.Param;
    const BodyResult r = body(l);
    anyMayDecide_ = anyMayDecide_ || r.mayDecide;
    if (r.alwaysDecides && decider_.empty()) decider_ = l.Name;
  }

  void finishProgram(const ProgramNode& program) {
    // From here on the globals must all have been walked and the listeners' results be in this
    // walker; with a global still to come, its reads would be reported as undefined.
    directives(program);
    testedGlobals();
    for (const PendingRead& r : pendingReads_) unboundRead(r);
    // A policy without listeners has no name to point at, hence the empty range at the start. In
    // the other case the finding sits on the first listener's name.
    if (program.Listeners.empty()) {
      add(Severity::Warning, code::NoDecision,
          "the policy has no listener, so every peer is accepted by default", 0, 0);
    } else if (!anyMayDecide_) {
      add(Severity::Warning, code::NoDecision,
          "no listener ever runs `accept` or `drop`, so every peer is accepted by default",
          firstListener_);
    }
  }

  // alwaysDecides implies mayDecide. The first makes later listeners unreachable; the second, over
  // the whole program, rules out the no-decision warning.
  struct BodyResult {
    bool alwaysDecides = false;
    bool mayDecide = false;
  };

  // A block being walked: the listener's body, or a branch of an if.
  struct Frame {
    explicit Frame(NodeList s) : stmts(s) {}
    NodeList stmts;
    std::size_t next = 0;
    const IfNode* owner = nullptr;  // null for the listener's body
    bool inElse = false;
    bool decides = false;  // some statement of the block decides on every path
    std::size_t mark = 0;  // the assignment log's size when the block began
    bool thenDecides = false;
    // For an else-block: where what the then-block assigned begins in thenNames_.
    std::size_t thenBegin = 0;
  };

  BodyResult body(const ListenerNode& l) {
    // What a listener assigns is forgotten at the next one. pendingReads_ and testedGlobals_ are
    // left alone, as they gather over all listeners.
    assigned_.clear();
    log_.clear();
    thenNames_.clear();
    assignedSomewhere_.clear();
    unboundReads_.clear();

    BodyResult result;
    std::vector<Frame>& stack = frames_;
    // Works out which names surely have a value at each point. Each branch starts from what held
    // before the `if`; after it, what both branches assigned is added. For `if c then a = 1 else a
    // = 2 b = 3 end` the then-block logs a, the else-block a and b, and just a counts as assigned
    // afterwards.
    stack.clear();
    stack.emplace_back(l.Body);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.stmts.size()) {
        const Node* s = f.stmts[f.next++];
        if (s && s->kind == NodeKind::If) {
          const auto* i = static_cast<const IfNode*>(s);
          // The condition is read before either branch, with the names that hold ahead of the
          // `if`.
          read(i->Condition);
          Frame branch(i->Consequence);
          branch.owner = i;
          branch.mark = log_.size();
          // This may move the frames and leave `f` dangling, so nothing after it in this round may
          // use `f`.
          stack.push_back(branch);
        } else if (s) {
          // `f.decides` is set and not cleared again, so statements after an `accept` are still
          // checked and the block still counts as deciding.
          statement(s, f.decides, result.mayDecide);
        }
        continue;
      }
      // Taken off the stack before the else-frame is pushed, since a reference to it would not
      // survive the push.
      Frame done = std::move(f);
      stack.pop_back();
      if (!done.owner) {
        result.alwaysDecides = done.decides;
        break;
      }
      if (!done.inElse) {
        // Pushed even when the `if` has no else: the empty block ends at once with nothing
        // assigned and no decision, which is just what skipping the `if` does.
        Frame other(done.owner->Alternative);
        other.thenBegin = thenNames_.size();
        // The then-block's names must be copied before undo() cuts them from the log. thenNames_
        // works as a stack: a nested `if` adds its names above ours and takes them off before our
        // else-block ends.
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
        const std::span<const std::string_view> inThen =
            std::span(thenNames_).subspan(done.thenBegin);
        const std::span<const std::string_view> inElse = std::span(log_).subspan(done.mark);
        // Comparing each pair is enough up to 64 pairs, such as 8 names against 8; beyond that a
        // hash table keeps two large branches from costing the product of their sizes.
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
        // Both spans look into the vectors shrunk here and in the next line, so they are dead from
        // now on. This is why the common names were copied to both_ first.
        thenNames_.resize(done.thenBegin);
        undo(done.mark);
        // Goes through assign() so that the names enter the log again, now as the enclosing
        // block's. An outer `if` then sees them as assigned by its branch.
        for (std::string_view n : both_) assign(n);
        // The enclosing block decides if both branches do. The stack cannot be empty here, because
        // the frame that holds the `if` is still on it.
        if (done.thenDecides && done.decides) stack.back().decides = true;
      }
    }
    reportUnboundReads();
    return result;
  }

  void assign(std::string_view name) {
    // Logs a name just when it is new, so undo() takes back what a branch added and leaves a name
    // alone that already had a value before the branch.
    if (assigned_.insert(name)) {
      log_.push_back(name);
      assignedSomewhere_.insert(name);
    }
  }
  void undo(std::size_t mark) {
    // Forgets the names logged since `mark`. assignedSomewhere_ keeps them on purpose: it tells a
    // name given a value on some path from one that has none anywhere.
    for (std::size_t i = mark; i < log_.size(); ++i) assigned_.erase(log_[i]);
    log_.resize(mark);
  }

  void statement(const Node* s, bool& decides, bool& mayDecide) {
    switch (s->kind) {
      case NodeKind::Accept:
      case NodeKind::Drop:
        decides = true;
        mayDecide = true;
        return;
      case NodeKind::Assign: {
        const auto* a = static_cast<const AssignNode*>(s);
        // The value is read before the name is assigned, so in `n = n + 1` the first read of n is
        // still reported.
        read(a->Value);
        assign(a->Name);
        return;
      }
      case NodeKind::Append:
      case NodeKind::Remove: {
        const bool append = s->kind == NodeKind::Append;
        const std::string_view list = append ? static_cast<const AppendNode*>(s)->Collection
                                             : static_cast<const RemoveNode*>(s)->Collection;
        // A list must already have a value; adding to it or removing from it does not assign it.
        readName(list, s);
        read(append ? static_cast<const AppendNode*>(s)->Value
                    : static_cast<const RemoveNode*>(s)->Value);
        return;
      }
      case NodeKind::Ident: {
        const std::string_view name = static_cast<const IdentNode*>(s)->Name;
        // Not passed to read(), so a mistyped `accept` gets this one finding and not an
        // unbound-name warning besides.
        add(
            Severity::Warning, code::NoEffect,
            [&] {
              std::string m = quoted(name) + " stands alone and does nothing: it decides nothing";
              if (std::string_view near = Nearest(name, {"accept", "drop"}); !near.empty()) {
                m += "; did you mean " + quoted(near) + "?";
              }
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
              if (s->kind == NodeKind::BinaryExpr) {
                const auto* b = static_cast<const BinaryExprNode*>(s);
                // A lone `x == 1` is most likely a mistyped assignment, so that hint is tried
                // before the general one about tests.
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
        // Its value is thrown away, but it is still an expression, so the checks on its names and
        // operators apply.
        read(s);
        return;
      }
    }
  }

  // Checks an expression a listener evaluates. (The checks it makes walk no
  // expression of their own: forEachNode is not reentrant.)
  void read(const Node* root) {
    if (!root) return;
    forEachNode(root, [&](const Node* n) {
      switch (n->kind) {
        case NodeKind::Ident:
          readName(static_cast<const IdentNode*>(n)->Name, n);
          break;
        case NodeKind::MemberAccess:
          member(static_cast<const MemberAccessNode*>(n));
          break;
        case NodeKind::BinaryExpr:
          binary(static_cast<const BinaryExprNode*>(n));
          break;
        case NodeKind::New:
          if (static_cast<const NewNode*>(n)->HasArgument) {
            setFileMisplaced(static_cast<const NewNode*>(n));
          }
          break;
        default:
          break;
      }
    });
  }

  void setFile(const NewNode& n) {
    const std::string& folder = *options_.setFolder;
    // A relative name is put after the folder with one slash between: `/etc/qel` and `block.txt`
    // give `/etc/qel/block.txt`. A path that starts with a slash, or any path with an empty
    // folder, is used as written. The caller has made sure that setFolder is set.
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

  void setFileMisplaced(const NewNode* n) {
    add(Severity::Error, code::SetFile,
        "a set file is read once, when the policy loads, so `qel run` will not start: bind it to "
        "a global of its own, `global name = new " +
            std::string(n->TypeName) + "('...')`, and test `in name`",
        n);
  }

  // `at` is the node that reads the name: its range is the finding's. Whether
  // a global binds the name is known once the whole program is read.
  void readName(std::string_view name, const Node* at) {
    // Depends on the order of the walk: assigned_ holds what has a value at this very point. The
    // name may still belong to a global, which unboundRead() finds out later.
    if (name == "conn" || assigned_.contains(name)) return;
    unboundReads_.push_back({name, at});
  }

  // A name read before any value was given to it in its listener.
  struct PendingRead {
    std::string_view name;
    const Node* at;
    bool assignedInListener;  // elsewhere in the listener: on some path, or later
    std::string_view nearLocal;
  };

  // Once the whole listener is walked: whether the name is ever given a value
  // in it says which mistake it was, if no global binds it.
  void reportUnboundReads() {
    std::vector<std::string_view> locals;
    // Keeps the nearest local for each name, so the search runs once per name and listener,
    // however often the name is read. An empty view is kept too, meaning nothing was near.
    std::unordered_map<std::string_view, std::string_view> near;  // a listener reads a name often
    for (const auto& [name, at] : unboundReads_) {
      // assignedSomewhere_ is complete only now. Asked at the time of the read, it would miss an
      // assignment further down and call the name undefined.
      PendingRead r{name, at, assignedSomewhere_.contains(name), {}};
      if (!r.assignedInListener && !assignedSomewhere_.empty()) {
        if (locals.empty()) locals = assignedSomewhere_.names();
        auto [it, fresh] = near.emplace(name, std::string_view());
        if (fresh) it->second = Nearest(name, locals);
        r.nearLocal = it->second;
      }
      pendingReads_.push_back(r);
    }
  }

  void unboundRead(const PendingRead& r) {
    const std::string_view name = r.name;
    // A global with a value wins over anything learnt in the listener, so a name that is also
    // assigned on some path gives no finding.
    if (bound_.count(name)) return;
    // Written as a function so that the search for a near name is made just for findings that are
    // kept. The causes are tried from the surest to the least: a global that does not compile, a
    // name assigned elsewhere in the listener, then a name unknown altogether.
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
        // A similar local is preferred to a global, since it was found in the listener that holds
        // the read.
        std::string_view near = r.nearLocal;
        if (near.empty()) {
          // Filled on first use. It contains `conn` from then on, so an empty list means it has
          // not been built. The globals must be complete by then, as it is not built again.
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
    const Node* at = r.at;
    if (at->kind == NodeKind::Append || at->kind == NodeKind::Remove) {
      // An append or remove begins with the list's name, so the name's length gives the range.
      // Passing the node would stretch the finding to the end of the value.
      add(Severity::Warning, code::UnboundName, write, at->Offset, at->Offset + name.size());
    } else {
      add(Severity::Warning, code::UnboundName, write, at);
    }
  }

  void member(const MemberAccessNode* m) {
    if (m->Object != "conn") {
      add(
          Severity::Warning, code::MemberNotConn,
          [&] {
            std::string text = quoted(std::string(m->Object) + "." + std::string(m->Field)) +
                               " reads nil: only the connection `conn` has members";
            // The reader gave the connection another name in the brackets and used it, so the
            // message can offer the exact text to write.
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
        Severity::Warning, code::UnknownField,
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

  // The tests run from general to particular, and an early return means the later ones cannot
  // apply. The member checks look at the left side alone, so `conn.port == '80'` is examined and
  // `'80' == conn.port` is not. The operands are visited separately by forEachNode().
  void binary(const BinaryExprNode* b) {
    if (!compiles(b->Op)) {
      add(Severity::Error, code::UnsupportedOperator,
          quoted(b->Op) +
              " parses but does not compile, so `qel run` refuses this policy; the operators "
              "that run are == != < <= > >= + in and or",
          b->Offset, tokenEnd(b->Offset));
      return;
    }
    if (b->Op == "in") {
      membership(b);
      return;
    }
    if (!isComparison(b->Op)) return;
    // A comparison can have an and/or on its left because operators group left to right: `a == 1
    // and b == 2` is `((a == 1) and b) == 2`.
    if (b->Left->kind == NodeKind::LogicalExpr) grouping(b);
    if (b->Left->kind != NodeKind::MemberAccess) return;
    const auto* m = static_cast<const MemberAccessNode*>(b->Left);
    if (m->Object != "conn") return;
    const int index = bytecode::ConnFieldIndex(m->Field);
    // An unknown member is reported by member(); the return also keeps -1 from being used as an
    // index below.
    if (index < 0) return;
    const bytecode::ConnField& field = bytecode::kConnFields[static_cast<std::size_t>(index)];
    // Does not return: a literal on the right is still checked against the member's kind below.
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

  // --- sets ---

  // What `in` tests: a set literal is read here, as the compiler will; a
  // global is read once the program is (its value may come later).
  void membership(const BinaryExprNode* b) {
    const Node* right = b->Right;
    std::optional<sets::Set> set;
    if (right->kind == NodeKind::Literal) {
      set = readSetLiteral(*static_cast<const LiteralNode*>(right), "");
    } else if (right->kind == NodeKind::Ident) {
      const std::string_view name = static_cast<const IdentNode*>(right)->Name;
      // A name assigned in the listener hides a global of that name, and what it holds is not
      // known here. The test is put off because this walker may not have the globals at all.
      if (!assigned_.contains(name)) testedGlobals_.push_back({name, b});
      return;
    }
    if (set) setKind(b, *set);
  }

  // The set a literal writes, or a `set-literal` error on its first
  // malformed entry. `global`: the global bound to it, if any.
  std::optional<sets::Set> readSetLiteral(const LiteralNode& lit, std::string_view global) {
    auto set = sets::ReadSetLiteral(lit.Value.text());
    // The caller gets the set itself, or nothing after the error has been reported, so it must not
    // report a second time.
    if (set.ok()) return std::move(set.value());
    const sets::LiteralError& e = set.error();
    std::string m = "malformed set: " + stdlib::EscapeControls(e.reason);
    m += global.empty() ? std::string(", so `qel run` will not start")
                        : ", and `in` reads global " + quoted(global) +
                              " as a set, so `qel run` will not start";
    // With no entry to point at, the finding covers the whole literal.
    if (e.entry.empty()) {
      add(Severity::Error, code::SetLiteral, std::move(m), &lit);
    } else {
      // The entry's offset counts from the start of the text, so the opening quote is added for a
      // string. A quoted literal at byte 20 with a bad entry at offset 12 puts the finding at 20 +
      // 1 + 12 = 33.
      const std::size_t at = startOf(&lit) + (lit.Kind == "string" ? 1 : 0) + e.offset;
      add(Severity::Error, code::SetLiteral, std::move(m), at, at + e.entry.size());
    }
    return std::nullopt;
  }

  // A member of conn tested against a set of the other kind.
  void setKind(const BinaryExprNode* b, const sets::Set& set) {
    if (b->Left->kind != NodeKind::MemberAccess) return;
    const auto* m = static_cast<const MemberAccessNode*>(b->Left);
    const int index = bytecode::ConnFieldIndex(m->Field);
    // The index has to be tested before it is used. A name that is not a member of conn was
    // already reported by member().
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
  void testedGlobals() {
    // Names whose malformed literal has been reported. Ten tests of one bad global give one
    // set-literal error, placed on the global's value and not on the tests.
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
        // setKind() looks only at which kind of set it is given, so an empty address set stands
        // for the file's contents, and the file is not read again.
        setKind(b, sets::Set(sets::AddressSet()));
      }
    }
  }

  void numberVsText(const BinaryExprNode* b, const bytecode::ConnField& field,
                    const LiteralNode& lit) {
    add(
        Severity::Warning, code::NumberVsText,
        [&] {
          const std::string member = "conn." + std::string(field.name);
          std::string m = quoted(member) + " is a number and " + literalText(lit) +
                          " is text, so `" + std::string(b->Op) + "` " +
                          (b->Op == "==" ? "never holds" : "always holds");
          const std::string_view v = lit.Value.text();
          // An empty text must be ruled out, as all_of holds for it and stoi below would throw.
          const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
            return c >= '0' && c <= '9';
          });
          // At most five digits keeps stoi within range. `443` gets the `in` form, while `70000`
          // has five digits but is no port, so it falls to the hint about orderings.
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

  void addressLiteral(const BinaryExprNode* b, const LiteralNode& lit) {
    const std::string_view text = lit.Value.text();
    const AddressText a = ReadAddressText(text);
    // The text compared can't equal what the server shows, so `==` fails for each peer and `!=`
    // holds for each.
    const char* never = b->Op == "==" ? "never holds" : "always holds";
    switch (a.form) {
      case AddressText::Form::Shown:
        // No finding on the form, but the link-local and IPv4 checks after the switch still apply.
        break;
      case AddressText::Form::OtherForm:
        add(Severity::Warning, code::AddressForm,
            "`conn.ip " + std::string(b->Op) + " " + literalText(lit).substr(1) + " " + never +
                ": the server shows this address as " + quoted("'" + a.shown + "'") + " (" +
                std::string(a.difference) + ")",
            b);
        break;
      case AddressText::Form::Prefix:
        add(Severity::Warning, code::AddressForm,
            literalText(lit) + " is a range, but `" + std::string(b->Op) +
                "` compares whole texts, so it " + never +
                ": conn.ip is one address such as '192.0.2.7'; test the range with `conn.ip in " +
                literalText(lit).substr(1, literalText(lit).size() - 2) + "`",
            b);
        break;
      case AddressText::Form::NotAnAddress:
        add(Severity::Warning, code::AddressForm,
            literalText(lit) + " is not an address, so `" + std::string(b->Op) + "` " + never +
                ": conn.ip is an address such as '192.0.2.7' or '2001:db8::1'",
            b);
        break;
    }
    // The findings below concern the address alone, so they cover the literal; those above cover
    // the whole comparison.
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

  // A comparison whose left side is an and/or: show how it groups.
  void grouping(const BinaryExprNode* b) {
    constexpr std::size_t kShown = 6;  // operators shown before the rest is cut
    std::vector<const Node*> spine;
    const Node* n = b;
    // Collects the operators from the outermost inwards along the left side. For `a == 1 and b ==
    // 2` that is `==`, `and`, `==`, and n ends on `a`.
    while ((n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr) &&
           spine.size() < kShown) {
      spine.push_back(n);
      n = n->kind == NodeKind::BinaryExpr ? static_cast<const BinaryExprNode*>(n)->Left
                                          : static_cast<const LogicalExprNode*>(n)->Left;
    }
    // Still on an operator means the limit stopped the loop, and the inner part is shown as dots.
    // Calling textOf() on it could copy a very long chain.
    const bool cut = n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr;
    std::string text = cut ? "..." : textOf(n);
    // Builds the text from the innermost operator out: `a == 1`, then `(a == 1) and b`, then `((a
    // == 1) and b) == 2`. The innermost operand is bracketed only when it stands for a cut part.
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

  std::string_view source_;
  Report& report_;
  // Held by reference, like the report, so both must outlive the walker.
  const CheckOptions& options_;

  std::vector<const Node*> exprStack_;
  std::vector<NodeList> blocks_;
  // Kept between listeners for its storage; body() clears it before use.
  std::vector<Frame> frames_;
  std::vector<std::string_view> globalNames_;
  // This set and the next two are filled by global() alone, so on the listener thread they stay
  // empty.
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
  std::vector<PendingRead> pendingReads_;     // of every listener so far
  std::vector<std::string_view> knownNames_;  // the globals' names and conn
  std::unordered_map<std::string_view, std::string_view> nearGlobal_;
  std::unordered_set<std::string_view> listenerNames_;
  std::string_view decider_;  // the first listener that decides on every path
  std::string_view firstListener_;
  bool anyMayDecide_ = false;
};

void inSourceOrder(Report& r) {
  // Needed because finish() adds its findings last, though directives and globals may stand
  // anywhere. Stable, so findings that begin at the same byte keep the order they were made in.
  std::stable_sort(r.findings.begin(), r.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.begin < b.begin; });
}

// Walks listeners on a thread of its own as a parse hands them over, so a
// large script is checked while it is still being parsed.
class ListenerWalk {
 public:
  ListenerWalk(std::string_view source, const CheckOptions& options)
      : walker_(source, report_, options), thread_([this] { run(); }) {}
  ~ListenerWalk() {
    // A std::thread destroyed while joinable ends the program. This covers a parse left by an
    // exception, before either call to stop(); what is still queued is then dropped.
    if (thread_.joinable()) stop(true);
  }
  ListenerWalk(const ListenerWalk&) = delete;
  ListenerWalk& operator=(const ListenerWalk&) = delete;

  // On the parsing thread.
  void add(const ListenerNode& l) {
    // Copies the listener but not the nodes it points to, so these must stay alive and unchanged
    // until stop() returns. batch_ belongs to the parsing thread and needs no lock.
    batch_.push_back(l);
    if (batch_.size() >= kBatch) hand();
  }

  // Waits until every listener handed over is walked (or, `cancel`, drops
  // what is still waiting). A failure of the walk is thrown here.
  void stop(bool cancel) {
    // The last, partly filled batch must go in before done_ is set, or the thread could see an
    // empty queue and end without it.
    if (!cancel) hand();
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      cancelled_ = cancel;
    }
    ready_.notify_one();
    // After the join the walker, its report and failure_ can be read without the lock. It also
    // means stop() may run only once, since joining a second time throws.
    thread_.join();
    if (failure_ && !cancel) std::rethrow_exception(failure_);
  }

  Walker& walker() { return walker_; }
  Report& report() { return report_; }

 private:
  static constexpr std::size_t kBatch = 64;  // listeners handed over at a time

  void hand() {
    if (batch_.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      // Appends, as the thread may not have taken the previous batch yet. The listeners keep their
      // source order, which the duplicate and unreachable checks rely on.
      queue_.insert(queue_.end(), batch_.begin(), batch_.end());
    }
    ready_.notify_one();
    batch_.clear();
  }

  void run() {
    std::vector<ListenerNode> mine;
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          // The condition is tested under the lock, so a batch or stop request that arrives before
          // the wait begins is not missed.
          ready_.wait(lock, [&] { return !queue_.empty() || done_; });
          // Looked at between batches only, so a cancel still waits for the listeners already
          // taken.
          if (cancelled_) return;
          if (queue_.empty()) return;  // done, and nothing left
          // Takes the whole queue at once and leaves the emptied vector in its place, so the lock
          // is not held during the walk and the parser is not kept waiting.
          mine.swap(queue_);
        }
        for (const ListenerNode& l : mine) walker_.listener(l);
        mine.clear();
      }
    } catch (...) {
      // An exception that left the thread's function would end the program. It is kept for stop()
      // to throw on the parsing thread; listeners handed over after it stay in the queue unwalked.
      failure_ = std::current_exception();
    }
  }

  // Declared before walker_, which keeps a reference to it.
  Report report_;
  Walker walker_;
  std::vector<ListenerNode> batch_;  // the parsing thread's, not yet handed over
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<ListenerNode> queue_;  // handed over, not yet taken
  bool done_ = false;
  bool cancelled_ = false;
  std::exception_ptr failure_;  // read once the thread has ended
  std::thread thread_;          // last: starts once the rest is made
};

// From this size on, a script's listeners are walked while it is parsed.
constexpr std::size_t kWalkAlongFrom = 64 * 1024;

}  // namespace

std::string_view SeverityName(Severity s) { return s == Severity::Error ? "error" : "warning"; }

const std::vector<CodeInfo>& Codes() { return kCodes; }

// Walks everything on the calling thread. `source` must be the text the program was parsed from,
// with positions kept, because offsets and views are mapped back into it.
Report Check(const ProgramNode& program, std::string_view source, const CheckOptions& options) {
  Report report;
  Walker walker(source, report, options);
  for (const GlobalNode& g : program.Globals) walker.global(g);
  for (const ListenerNode& l : program.Listeners) walker.listener(l);
  walker.finish(program);
  inSourceOrder(report);
  return report;
}

// Gives the parse error to the caller instead of turning it into a finding. Both ways through lead
// to the same report; they differ in whether the listeners are walked after the parse or during
// it.
stdlib::Result<Report, ParseError> ParseAndCheck(std::string_view source,
                                                 const CheckOptions& options) {
  std::optional<ListenerWalk> along;
  if (source.size() >= kWalkAlongFrom) {
    try {
      along.emplace(source, options);
    } catch (const std::system_error&) {
      // No thread to be had: the walk follows the parse instead.
    }
  }
  if (!along) {
    auto parsed = ParseSource(source, ParseOptions{.positions = true});
    if (!parsed.ok()) return stdlib::Fail(std::move(parsed.error()));
    return Check(*parsed.value(), source, options);
  }
  auto parsed =
      ParseSource(source, ParseOptions{.positions = true,
                                       .onListener = [&](const ListenerNode& l) { along->add(l); },
                                       .onFailure = [&] { along->stop(true); }});
  if (!parsed.ok()) return stdlib::Fail(std::move(parsed.error()));
  const ProgramNode& program = *parsed.value();
  Report report;
  Walker walker(source, report, options);
  // May run while the other thread is still walking listeners, because the two walkers share
  // nothing they write to: each has its own report and state.
  for (const GlobalNode& g : program.Globals) walker.global(g);
  // Has to come before the results are taken over, since it is the join that ends the other
  // thread's writes. It also throws here if that walk failed.
  along->stop(false);
  walker.adoptListeners(along->walker(), along->report());
  walker.finish(program);
  inSourceOrder(report);
  return report;
}

Report Check(std::string_view source, const CheckOptions& options) {
  auto checked = ParseAndCheck(source, options);
  if (checked.ok()) return std::move(checked.value());
  // A script that does not parse has that one finding.
  const ParseError& e = checked.error();
  const LineIndex lines(source);
  // The parse error gives a line and column, while findings use byte offsets. An error at the very
  // end of the source keeps an empty range, having no token to cover.
  const std::size_t at = lines.offsetOf(e.Line, e.Column);
  std::size_t end = at;
  if (at < source.size()) {
    end = at + std::max<std::size_t>(lexer::matchToken(source.substr(at)).Length, 1);
  }
  // Built afresh, so it holds exactly one error and no warnings.
  Report failed;
  failed.errors = 1;
  failed.findings.push_back(
      Finding{Severity::Error, code::ParseError, stdlib::EscapeControls(e.Message), at, end});
  return failed;
}

// Gives one line such as `3:7: warning: ... [no-effect]`. `lines` must be built from the source
// that was checked, or the offset maps to the wrong place.
std::string Describe(const Finding& finding, const LineIndex& lines) {
  const lexer::Position p = lines.at(finding.begin);
  return std::to_string(p.Line) + ":" + std::to_string(p.Column) + ": " +
         std::string(SeverityName(finding.severity)) + ": " + finding.message + " [" +
         std::string(finding.code) + "]";
}

}  // namespace qel::checker
