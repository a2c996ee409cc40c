// The editor grammars (editors/nvim/syntax/qel.vim and the VS Code
// extension's TextMate grammar) list conn's members and the word operators
// by name, as a grammar must; these tests hold those lists to the tables the
// compiler and the VM read, so that a member or operator added to a table
// and not to a grammar fails here instead of showing as a plain word.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bytecode/conn_fields.hpp"
#include "parser/operators.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of the first alternation `open word sep word ... close` after
// `anchor` in `text`.
std::set<std::string> alternation(const std::string& text, std::string_view anchor,
                                  std::string_view open, std::string_view sep,
                                  std::string_view close) {
  std::set<std::string> words;
  std::size_t at = text.find(anchor);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << anchor;
    return words;
  }
  at = text.find(open, at);
  const std::size_t end = at == std::string::npos ? at : text.find(close, at + open.size());
  if (end == std::string::npos) {
    ADD_FAILURE() << "no alternation after " << anchor;
    return words;
  }
  const std::string_view list(text.data() + at + open.size(), end - at - open.size());
  for (std::size_t from = 0;;) {
    const std::size_t next = list.find(sep, from);
    words.emplace(list.substr(from, next == std::string_view::npos ? next : next - from));
    if (next == std::string_view::npos) break;
    from = next + sep.size();
  }
  return words;
}

std::set<std::string> connFields() {
  std::set<std::string> names;
  for (const auto& f : qel::bytecode::kConnFields) names.emplace(f.name);
  return names;
}

std::set<std::string> keywordOperators() {
  std::set<std::string> words;
  for (const auto& op : qel::parser::kOperators) {
    if (op.spelling == qel::parser::Spelling::Keyword) words.emplace(op.text);
  }
  return words;
}

const std::string kVim = std::string(QEL_SOURCE_DIR) + "/editors/nvim/syntax/qel.vim";
const std::string kTextMate =
    std::string(QEL_SOURCE_DIR) + "/editors/vscode/syntaxes/qel.tmLanguage.json";

TEST(EditorWords, ConnMembersAreTheFieldTable) {
  EXPECT_EQ(alternation(readFile(kVim), "\\<conn\\s*\\.\\s*\\)\\@<=", "\\%(", "\\|", "\\)"),
            connFields());
  EXPECT_EQ(alternation(readFile(kTextMate), "(conn)(?![A-Za-z0-9_])", "(?:(", "|", ")"),
            connFields());
}

// The grammars also highlight `not`, which the lexer reserves, so the
// operator words are a part of what they list.
TEST(EditorWords, WordOperatorsAreHighlightedAsLogical) {
  const std::set<std::string> vim = alternation(readFile(kVim), "qelLogical", " ", " ", "\n");
  const std::set<std::string> textMate =
      alternation(readFile(kTextMate), "(?<![A-Za-z0-9_])(?:and", "(?:", "|", ")");
  for (const std::string& word : keywordOperators()) {
    EXPECT_TRUE(vim.count(word)) << word << " is not among the Vim syntax's logical words";
    EXPECT_TRUE(textMate.count(word)) << word << " is not among the TextMate grammar's";
  }
}

}  // namespace
