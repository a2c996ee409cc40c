// The formatter: one pass over the tokens (from the same list the parser
// read), writing each with the comments and line breaks before it.
#include "format/format.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lexer/lexer.hpp"
#include "parser/operators.hpp"
#include "parser/parser.hpp"

namespace qel::format {
namespace {

using lexer::TokenType;
using lexer::typeBit;
using lexer::TypeMask;

// What a token is to the layout.
enum class Kind : std::uint8_t {
  Other,         // a literal, a name, `accept`, `drop`, ...
  Directive,     // `@listen`: a value follows
  Operator,      // comparisons, arithmetic and assignments
  WordOperator,  // `and`, `or`, `in`: between two operands
  Prefix,        // `not`: before an operand
  ListVerb,      // `append`, `remove`: between a name and an operand
  Lead,          // `global`, `listener`, `new`: more of the same construct follows
  If,
  Then,
  Else,
  End,
  Dot,
  OpenParen,
  CloseParen,
  OpenBrace,
  CloseBrace,
  Comma,
};

// The kind of a token of each row of the token table, a keyword's left as
// Other (its text decides).
Kind rowKind(std::uint8_t row) {
  const TypeMask mask = lexer::rowMask(row);
  if (mask & typeBit(TokenType::OPERATOR)) return Kind::Operator;
  if (mask & typeBit(TokenType::DIRECTIVE)) return Kind::Directive;
  if (mask & typeBit(TokenType::DOT)) return Kind::Dot;
  if (mask & typeBit(TokenType::C_BRACKET_OPEN)) return Kind::OpenParen;
  if (mask & typeBit(TokenType::C_BRACKET_CLOSE)) return Kind::CloseParen;
  if (mask & typeBit(TokenType::P_BRACKET_OPEN)) return Kind::OpenBrace;
  if (mask & typeBit(TokenType::P_BRACKET_CLOSE)) return Kind::CloseBrace;
  return Kind::Other;
}

struct RowInfo {
  Kind kind = Kind::Other;
  bool keyword = false;
  bool ident = false;
};

// What the layout needs to know of each row, found once.
const std::array<RowInfo, 256>& rowInfo() {
  static const std::array<RowInfo, 256> rows = [] {
    std::array<RowInfo, 256> r{};
    for (int row = 0; row < 256; ++row) {
      const auto row8 = static_cast<std::uint8_t>(row);
      const TypeMask mask = lexer::rowMask(row8);
      r[row] = {rowKind(row8), (mask & typeBit(TokenType::KEYWORD)) != 0,
                (mask & typeBit(TokenType::IDENT)) != 0};
    }
    return r;
  }();
  return rows;
}

Kind keywordKind(std::string_view text) {
  if (text == "if") return Kind::If;
  if (text == "then") return Kind::Then;
  if (text == "else") return Kind::Else;
  if (text == "end") return Kind::End;
  if (const parser::OperatorInfo* op = parser::FindWordOperator(text)) {
    return op->fixity == parser::Fixity::Prefix ? Kind::Prefix : Kind::WordOperator;
  }
  if (text == "append" || text == "remove") return Kind::ListVerb;
  if (text == "global" || text == "listener" || text == "new") return Kind::Lead;
  return Kind::Other;
}

// After a token of this kind the statement is not finished.
bool expectsMore(Kind k) {
  switch (k) {
    case Kind::Directive:
    case Kind::Operator:
    case Kind::WordOperator:
    case Kind::Prefix:
    case Kind::ListVerb:
    case Kind::Lead:
    case Kind::If:
    case Kind::Dot:
    case Kind::OpenParen:
    case Kind::Comma:
      return true;
    default:
      return false;
  }
}

// A token of this kind never starts a statement: it carries one on.
bool carriesOn(Kind k) {
  switch (k) {
    case Kind::Operator:
    case Kind::WordOperator:
    case Kind::ListVerb:
    case Kind::Then:
    case Kind::Dot:
    case Kind::OpenParen:
    case Kind::CloseParen:
    case Kind::Comma:
      return true;
    default:
      return false;
  }
}

struct Tok {
  Kind kind = Kind::Other;
  bool ident = false;  // a plain name (of the token table's IDENT row)
  // `in` where it may be the operator: anywhere but after `listener` or
  // `new`, where it names a listener or a type.
  bool operatorWord = false;
};

// Whether two tokens on one line are written a space apart. Leaving the
// space out never joins two tokens into one: `.`, `(`, `)` and `,` are
// tokens of one byte that no other token runs into.
bool spaced(const Tok& before, const Tok& after) {
  if (after.kind == Kind::Dot && before.ident) return false;  // conn.ip
  if (before.kind == Kind::Dot && after.ident) return false;  // conn.ip
  if (after.kind == Kind::OpenParen && before.ident && !before.operatorWord) return false;  // List(
  if (before.kind == Kind::OpenParen) return false;                                         // (conn
  if (after.kind == Kind::CloseParen || after.kind == Kind::Comma) return false;
  return true;
}

// The blocks open at each token and the indentation level of each line,
// following the parser's reading of blocks exactly: an `if` needs no `end`
// (a `}`, an `else` after its else-block or the end of a chain closes it
// too), and the innermost if of an else-if chain takes the first `end` after
// it, each earlier if of the chain one more `end` if one follows at once.
class Layout {
 public:
  // Takes the next token into account. For the first token of a line
  // (`first`) gives the line's level; `carryOn` says that the line carries
  // on an unfinished statement.
  int take(Kind kind, bool first, bool carryOn) {
    if (!first && isPlain(kind) && kind != Kind::If) {  // most tokens: nothing opens or closes
      afterElse_ = false;
      chainEnds_.clear();
      nextChainEnd_ = 0;
      return 0;
    }
    return opening(kind, first, carryOn);
  }

  // The level of a whole-line comment: that of a statement there.
  int commentLevel() const { return bodyLevel(); }

 private:
  struct Frame {
    int level;     // of the line its if (or its listener's `{`) stands on
    bool isIf;     // else a listener's body
    bool inElse;   // reading the else-block
    bool chained;  // an else-if: closes with the if whose else it is
  };

  // take() for a token that starts a line, opens or closes a block.
  [[gnu::noinline]] int opening(Kind kind, bool first, bool carryOn) {
    const bool afterElse = afterElse_;
    afterElse_ = false;
    if (kind != Kind::End) {
      chainEnds_.clear();
      nextChainEnd_ = 0;
    }
    int level = 0;
    switch (kind) {
      case Kind::CloseBrace:
        while (!frames_.empty() && frames_.back().isIf) frames_.pop_back();
        level = frames_.empty() ? 0 : frames_.back().level;
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Kind::End:
        if (nextChainEnd_ < chainEnds_.size()) {
          level = chainEnds_[nextChainEnd_++];
        } else if (!frames_.empty() && frames_.back().isIf) {
          level = frames_.back().level;
          chainEnds_.clear();
          nextChainEnd_ = 0;
          closeChain(true);
        } else {
          level = bodyLevel();
        }
        break;
      case Kind::Else:
        while (!frames_.empty() && frames_.back().isIf && frames_.back().inElse) closeChain(false);
        if (!frames_.empty() && frames_.back().isIf) {
          frames_.back().inElse = true;
          afterElse_ = true;
          level = frames_.back().level;
        } else {
          level = bodyLevel();
        }
        break;
      case Kind::OpenBrace:
        level = statementLevel_;
        frames_.push_back({level, false, false, false});
        break;
      default:
        level = carryOn ? statementLevel_ + 2 : bodyLevel();
        break;
    }
    if (first && !(carryOn && isPlain(kind))) statementLevel_ = level;
    if (kind == Kind::If) frames_.push_back({statementLevel_, true, false, afterElse});
    return level;
  }

  static bool isPlain(Kind k) {
    return k != Kind::CloseBrace && k != Kind::End && k != Kind::Else && k != Kind::OpenBrace;
  }

  int bodyLevel() const { return frames_.empty() ? 0 : frames_.back().level + 1; }

  // Closes the innermost if and the earlier ifs of its else-if chain; with
  // `keepEnds`, each earlier if's level is kept for an `end` that may follow.
  void closeChain(bool keepEnds) {
    bool chained = frames_.back().chained;
    frames_.pop_back();
    while (chained && !frames_.empty()) {
      if (keepEnds) chainEnds_.push_back(frames_.back().level);
      chained = frames_.back().chained;
      frames_.pop_back();
    }
  }

  std::vector<Frame> frames_;
  std::vector<int> chainEnds_;  // levels of the ifs that an `end` may still close, innermost first
  std::size_t nextChainEnd_ = 0;
  int statementLevel_ = 0;  // the level of the last line that began a statement
  bool afterElse_ = false;  // the last token began an else-block
};

// The formatted text. Most pieces are a byte or a few: they gather in a
// buffer of its own, which goes into the string a block at a time.
class Output {
 public:
  explicit Output(std::string& text) : text_(text) {}
  bool empty() const { return used_ == 0 && text_.empty(); }
  void operator+=(char c) {
    if (used_ == kSize) flush();
    buf_[used_++] = c;
  }
  void operator+=(std::string_view s) {
    if (s.size() > kSize - used_) {
      flush();
      if (s.size() > kSize / 2) {
        text_.append(s);
        return;
      }
    }
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  void append(std::size_t n, char c) {
    if (n > kSize - used_) flush();
    std::memset(buf_ + used_, c, n);
    used_ += n;
  }
  void flush() {
    text_.append(buf_, used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 8192;  // more than the deepest indentation
  std::string& text_;
  std::size_t used_ = 0;
  char buf_[kSize];
};

class Writer {
 public:
  Writer(std::string_view source, std::string& out) : src_(source), out_(out) {}

  // The bytes between two tokens: blanks, line feeds and comments.
  void gap(std::size_t from, std::size_t to) {
    if (to - from == 1 && src_[from] == ' ') return;  // most gaps: one space
    const char* p = src_.data() + from;
    const char* const end = src_.data() + to;
    while (p < end) {
      const char c = *p;
      if (c == '\n') {
        ++lineFeeds_;
        ++p;
      } else if (c == '/') {  // a comment: nothing else but blanks lies between tokens
        const char* stop = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!stop) stop = end;
        comment(std::string_view(p, stop - p));
        p = stop;
      } else {
        ++p;
      }
    }
  }

  void token(std::string_view text, const Tok& tok) {
    if (out_.empty() || lineFeeds_ > 0) {
      const bool carryOn = started_ && (expectsMore(last_.kind) || carriesOn(tok.kind));
      const int level = layout_.take(tok.kind, true, carryOn);
      newLine(level);
    } else {
      layout_.take(tok.kind, false, false);
      if (spaced(last_, tok)) out_ += ' ';
    }
    out_ += text;
    last_ = tok;
    started_ = true;
    lineFeeds_ = 0;
  }

  void finish() {
    if (!out_.empty()) out_ += '\n';
    out_.flush();
  }

 private:
  void comment(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    if (!out_.empty() && lineFeeds_ == 0) {
      out_ += ' ';  // after code on its line
    } else {
      newLine(layout_.commentLevel());
    }
    out_ += text;
    lineFeeds_ = 0;
  }

  // Ends the line written so far (keeping one blank line where the source
  // had any) and indents the next.
  void newLine(int level) {
    if (!out_.empty()) {
      out_ += '\n';
      if (lineFeeds_ > 1) out_ += '\n';
    }
    if (level > kMaxIndentLevels) level = kMaxIndentLevels;
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::string_view src_;
  Output out_;
  Layout layout_;
  Tok last_;
  bool started_ = false;  // a token has been written
  int lineFeeds_ = 0;     // line feeds in the source since what was written last
};

}  // namespace

FormatResult Format(std::string_view source) {
  const lexer::TokenList tokens = lexer::NewLexer(source).Compile();
  if (auto parsed = parser::NewParser(tokens).Parse(); !parsed.ok()) {
    return stdlib::Fail(std::move(parsed.error()));
  }
  std::string out;
  out.reserve(source.size() + source.size() / 8 + 16);
  Writer writer(source, out);
  std::size_t at = 0;
  Kind previous = Kind::Other;
  const std::array<RowInfo, 256>& rows = rowInfo();
  for (const lexer::PackedToken& t : tokens.packed()) {
    writer.gap(at, t.Offset);
    // The source's own byte for an invalid token (which the parser never
    // accepts), not the text the lexer reports for it.
    const std::string_view text =
        t.Row == lexer::kInvalidRow || t.Length != lexer::PackedToken::kLongToken
            ? source.substr(t.Offset, t.Row == lexer::kInvalidRow ? 1 : t.Length)
            : lexer::tokenText(source, t);
    const RowInfo& row = rows[t.Row];
    Tok tok{row.kind, row.ident};
    if (row.keyword) {
      tok.kind = keywordKind(text);
    } else if (row.ident && parser::FindWordOperator(text)) {  // `in`, reserved or not
      tok.kind = Kind::WordOperator;
      tok.operatorWord = previous != Kind::Lead;  // `in (a)`, but `listener in(conn)`
    } else if (text == ",") {
      tok.kind = Kind::Comma;
    }
    writer.token(text, tok);
    previous = tok.kind;
    at = t.Offset + text.size();
  }
  writer.gap(at, source.size());
  writer.finish();
  return out;
}

}  // namespace qel::format
