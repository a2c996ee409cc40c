// The formatter: a policy's text laid out the one house way, its meaning
// unchanged. `qel fmt` prints it; an editor's "format document" can replace
// the whole text with it.
//
// Formatting works on tokens: the tokens of the source in their order, with
// the comments and line breaks found between them. It keeps the author's
// line breaks and sets everything else:
// - each line is indented two spaces for every block it stands in (listener
//   bodies, the branches of if/else-if/else chains, nested ifs), a line that
//   carries on an unfinished statement two levels more than the statement's
//   first line, and `}`, `end` and `else` at the level of what they close;
// - tokens on a line are one space apart, except around a member access's
//   `.`, between a name and its `(`, inside brackets and before a comma;
// - an end-of-line comment stays on its line, one space after the code; a
//   whole-line comment is indented like code at that place; trailing blanks
//   of comments go;
// - blank lines stay, a run of them becoming one; none at the start or the
//   end of the file; no blank at the end of a line; one line feed at the end
//   of the file (none for a file with no tokens and no comments);
// - line ends are line feeds, whatever the source used (CRLF becomes LF);
// - text literals, numbers, names and comments' words are copied byte for
//   byte, line ends inside a text literal included (they are its value).
//
// A file that does not parse is never formatted. Formatting an already
// formatted text gives it back unchanged.
#pragma once

#include <string>
#include <string_view>

#include "parser/ast.hpp"
#include "stdlib/result.hpp"

namespace qel::format {

// Indentation grows no further than this many levels (two spaces each), so
// that no nesting can make the formatted text many times larger than the
// source.
inline constexpr int kMaxIndentLevels = 32;

using FormatResult = stdlib::Result<std::string, parser::ParseError>;

// The formatted text of `source`, or the parser's first error (the same error
// `ParseSource` gives) when it does not parse.
FormatResult Format(std::string_view source);

}  // namespace qel::format
