// The operators, defined once: how each is written and recognised, how it
// groups, whether it compiles, and what editors say of it. The parser
// recognises operators from here, the compiler maps each row's Operator to
// its instruction (a -Wswitch switch), and the checker, the formatter and the
// language server read their facts from here.
//
// A new operator: its Operator and row here (and a lexer row if it is a new
// symbol), its case in the compiler's switch, and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/ast.hpp"

namespace qel::parser {

enum class Operator : std::uint8_t {
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Add,
  In,
  And,
  Or,
  Subtract,
  Multiply,
  Divide,
  Remainder,
  Not,
};

// How an operator is written, which says which tokens are it.
enum class Spelling : std::uint8_t {
  Symbol,   // a token the lexer types LOGICAL or ARITHMETIC
  Keyword,  // a reserved word
  // A word that is a name elsewhere: the operator only after a complete
  // operand and before a primary (Parser::inIsOperator has the rule).
  Name,
};

enum class OperatorKind : std::uint8_t { Comparison, Arithmetic, Membership, Logical };

// Where an operator stands: between two operands, or before the one it
// applies to (and so where an operand may start, never after one).
enum class Fixity : std::uint8_t { Infix, Prefix };

struct OperatorInfo {
  Operator id;
  std::string_view text;
  Spelling spelling;
  OperatorKind kind;
  Fixity fixity;
  NodeKind node;  // BinaryExpr or LogicalExpr; Not for a prefix operator
  // How tightly an infix operator binds: one level today, so every one
  // applies to everything on its left (a ≥ b and c groups as (a ≥ b) and c).
  // A prefix operator applies to the one operand after it.
  int precedence;
  // Its right operand is a set: a literal there is a node of its own, so
  // that an error can point into it.
  bool setOnRight;
  bool compiles;                 // has an instruction (the compiler's switch gives it)
  std::string_view description;  // one line, for editors' completion
  // For a word, what hovering it says (`code` in backticks) and the language
  // guide's section about it; empty for none.
  std::string_view note;
  std::string_view section;
};

namespace operator_rows {
constexpr std::string_view kPitfalls = "Values and comparisons: the pitfalls";
constexpr std::string_view kSets = "Sets: address ranges, block lists and ports";
constexpr OperatorInfo comparison(Operator id, std::string_view text,
                                  std::string_view description) {
  return {id,
          text,
          Spelling::Symbol,
          OperatorKind::Comparison,
          Fixity::Infix,
          NodeKind::BinaryExpr,
          1,
          false,
          true,
          description,
          {},
          {}};
}
constexpr OperatorInfo arithmetic(Operator id, std::string_view text, bool compiles,
                                  std::string_view description) {
  return {id,
          text,
          Spelling::Symbol,
          OperatorKind::Arithmetic,
          Fixity::Infix,
          NodeKind::BinaryExpr,
          1,
          false,
          compiles,
          description,
          {},
          {}};
}
constexpr OperatorInfo logical(Operator id, std::string_view text, std::string_view description,
                               std::string_view note) {
  return {id,
          text,
          Spelling::Keyword,
          OperatorKind::Logical,
          Fixity::Infix,
          NodeKind::LogicalExpr,
          1,
          false,
          true,
          description,
          note,
          kPitfalls};
}
}  // namespace operator_rows

// In the order editors offer them: the ones that compile first.
inline constexpr std::array kOperators = {
    operator_rows::comparison(Operator::Equal, "==", "equal (a number never equals a text)"),
    operator_rows::comparison(Operator::NotEqual, "!=", "not equal"),
    operator_rows::comparison(Operator::Less, "<", "less than (numbers, or texts byte by byte)"),
    operator_rows::comparison(Operator::LessEqual, "<=", "less than or equal"),
    operator_rows::comparison(Operator::Greater, ">", "greater than"),
    operator_rows::comparison(Operator::GreaterEqual, ">=", "greater than or equal"),
    operator_rows::arithmetic(Operator::Add, "+", true, "sum of numbers, or texts joined"),
    OperatorInfo{Operator::In, "in", Spelling::Name, OperatorKind::Membership, Fixity::Infix,
                 NodeKind::BinaryExpr, 1, true, true,
                 "whether the set on the right holds the value",
                 "`X in S` tests whether the set S holds X: an address (`conn.ip`) in a set of "
                 "addresses and prefixes, a port (`conn.port`) in a set of ports; anything else "
                 "is held by no set.",
                 operator_rows::kSets},
    operator_rows::logical(Operator::And, "and", "both true (both sides are evaluated)",
                           "True when both sides are true. Both sides are always evaluated, and "
                           "operators bind left to right without precedence."),
    operator_rows::logical(Operator::Or, "or", "either true (both sides are evaluated)",
                           "True when either side is true. Both sides are always evaluated, and "
                           "operators bind left to right without precedence."),
    operator_rows::arithmetic(Operator::Subtract, "-", false, "parses but does not compile"),
    operator_rows::arithmetic(Operator::Multiply, "*", false, "parses but does not compile"),
    operator_rows::arithmetic(Operator::Divide, "/", false, "parses but does not compile"),
    operator_rows::arithmetic(Operator::Remainder, "%", false, "parses but does not compile"),
    // Last: it starts an operand, so editors offer it there and not among
    // the operators that follow one.
    OperatorInfo{Operator::Not, "not", Spelling::Keyword, OperatorKind::Logical, Fixity::Prefix,
                 NodeKind::Not, 1, false, true,
                 "true when the operand is false (negates one operand or parenthesised group)",
                 "`not X` is true when X is false and false when X is true; X must give true or "
                 "false, as for `if`. It negates the one operand or parenthesised group after it: "
                 "`not conn.ip in office` means `(not conn.ip) in office`; write "
                 "`not (conn.ip in office)`.",
                 operator_rows::kPitfalls},
};

static_assert(
    [] {
      for (std::size_t i = 0; i < kOperators.size(); ++i) {
        for (std::size_t j = i + 1; j < kOperators.size(); ++j) {
          if (kOperators[i].text == kOperators[j].text || kOperators[i].id == kOperators[j].id) {
            return false;
          }
        }
      }
      return true;
    }(),
    "each operator has one row");
static_assert(
    [] {
      for (const OperatorInfo& o : kOperators) {
        if (o.precedence != kOperators[0].precedence) return false;
      }
      return true;
    }(),
    "the parser groups every operator at one level, left to right: a second level needs it "
    "to climb precedences");
static_assert(
    [] {
      for (const OperatorInfo& o : kOperators) {
        if (o.fixity == Fixity::Prefix) {
          if (o.node != NodeKind::Not || o.spelling != Spelling::Keyword || o.setOnRight) {
            return false;
          }
          continue;
        }
        const bool logical = o.kind == OperatorKind::Logical;
        if ((o.node == NodeKind::LogicalExpr) != logical) return false;
        if (!logical && o.node != NodeKind::BinaryExpr) return false;
      }
      return true;
    }(),
    "infix logical operators make LogicalExpr nodes, the other infix ones BinaryExpr nodes, and "
    "a prefix operator (a reserved word) a Not node");

namespace operator_rows {
// The first bytes operators begin with, and their lengths, so that most
// tokens (every name, most words) are told apart without a look at the rows:
// the parser asks after every operand.
constexpr std::array<bool, 256> firstBytes() {
  std::array<bool, 256> first{};
  for (const OperatorInfo& o : kOperators) first[static_cast<unsigned char>(o.text[0])] = true;
  return first;
}
inline constexpr std::array<bool, 256> kFirstBytes = firstBytes();
constexpr std::size_t longest() {
  std::size_t n = 0;
  for (const OperatorInfo& o : kOperators) n = o.text.size() > n ? o.text.size() : n;
  return n;
}
inline constexpr std::size_t kLongest = longest();
}  // namespace operator_rows

// The row of the operator written `text`, or null.
constexpr const OperatorInfo* FindOperator(std::string_view text) {
  if (text.empty() || text.size() > operator_rows::kLongest ||
      !operator_rows::kFirstBytes[static_cast<unsigned char>(text[0])]) {
    return nullptr;
  }
  for (const OperatorInfo& o : kOperators) {
    if (o.text == text) return &o;
  }
  return nullptr;
}

// The row whose spelling is a word (`and`, `in`, `not`) written `text`, or null.
constexpr const OperatorInfo* FindWordOperator(std::string_view text) {
  const OperatorInfo* o = FindOperator(text);
  return o && o->spelling != Spelling::Symbol ? o : nullptr;
}

// The row of the infix operator written `text` (one between two operands), or null.
constexpr const OperatorInfo* FindInfixOperator(std::string_view text) {
  const OperatorInfo* o = FindOperator(text);
  return o && o->fixity == Fixity::Infix ? o : nullptr;
}

// The row of the prefix operator written `text` (`not`), or null.
constexpr const OperatorInfo* FindPrefixOperator(std::string_view text) {
  const OperatorInfo* o = FindOperator(text);
  return o && o->fixity == Fixity::Prefix ? o : nullptr;
}

// "comparison", "membership", ...
constexpr std::string_view KindName(OperatorKind kind) {
  switch (kind) {
    case OperatorKind::Comparison:
      return "comparison";
    case OperatorKind::Arithmetic:
      return "arithmetic";
    case OperatorKind::Membership:
      return "membership";
    case OperatorKind::Logical:
      return "logical";
  }
  return "";
}

}  // namespace qel::parser
