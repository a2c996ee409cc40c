// Hover: what the word under the cursor is, for a client that declared
// hover; null for any other, as always.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytecode/conn_fields.hpp"
#include "directives/directives.hpp"
#include "lsp/features.hpp"
#include "lsp/providers.hpp"
#include "parser/operators.hpp"
#include "sets/read.hpp"

namespace qel::lsp {
namespace {

// A global's value is shown up to about this many bytes.
constexpr std::size_t kShownValueBytes = 200;

// One word's hover text, taken by noteFor from kWordNotes or from an operator's row. The members
// are views, so what they point at has to outlive the note; the table's are string literals.
struct WordNote {
  std::string_view word;
  std::string_view line;
  std::string_view section;  // of the language guide; empty for none
};

constexpr std::string_view kShape = "The shape of a policy";
constexpr std::string_view kStatements = "Statements";
constexpr std::string_view kPitfalls = "Values and comparisons: the pitfalls";
constexpr std::string_view kLists = "Lists";
constexpr std::string_view kSets = "Sets: address ranges, block lists and ports";

// Backticks in a line have to come in pairs, since addLine takes what stands between two of them
// as code. Words such as `in` and `and` have no entry here: noteFor asks the operators' own table
// first.
constexpr WordNote kWordNotes[] = {
    {"listener",
     "Declares a listener: its statements run for every connection, listeners in the order "
     "written, until one decides.",
     kShape},
    {"global",
     "Binds a name to a value evaluated once at start-up, on its own; listeners read it and "
     "never change it.",
     kShape},
    {"if",
     "`if CONDITION then ... end` runs a block when the condition holds; the condition must give "
     "true or false (a comparison, `in`, `and`, `or`).",
     kStatements},
    {"then", "Ends an if's condition: the block after it runs when the condition holds.",
     kStatements},
    {"else",
     "Starts the block an if runs when its condition does not hold; `else if` goes on with "
     "another test, and one `end` closes the chain.",
     kStatements},
    {"end", "Closes an if, or a whole else-if chain.", kStatements},
    {"accept",
     "Marks the connection accepted. The listener runs on, and a `drop` anywhere in it wins.",
     kStatements},
    {"drop",
     "Marks the connection dropped: closed without a byte. The listener runs on to its end.",
     kStatements},
    {"append", "`LIST append VALUE` adds the value at the end of a List.", kLists},
    {"remove", "`LIST remove VALUE` removes the first item equal to the value from a List.",
     kLists},
    {"new",
     "`new List()` makes an empty List; `new AddressSet('FILE')`, only as a global's whole value, "
     "reads a set file when the policy loads.",
     kLists},
    {"true", "A literal, and like every literal a text: an `if` cannot test it.", kPitfalls},
    {"false", "A literal, and like every literal a text: an `if` cannot test it.", kPitfalls},
};

// A word's note: an operator's from its row (parser/operators.hpp).
std::optional<WordNote> noteFor(std::string_view word) {
  if (const parser::OperatorInfo* op = parser::FindWordOperator(word); op && !op->note.empty()) {
    return WordNote{op->text, op->note, op->section};
  }
  for (const WordNote& n : kWordNotes) {
    if (n.word == word) return n;
  }
  return std::nullopt;
}

// A note's line, its `code` set off in the client's format.
void addLine(Prose& p, std::string_view line) {
  // Each round adds the text up to a backtick, then what stands before the next one as code. For
  // "`if` x", open is 0 and close is 3: nothing is added before, "if" becomes code and `at` moves
  // to 4, so the next round finds no backtick and adds " x".
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t open = line.find('`', at);
    if (open == std::string_view::npos) {
      p.Add(line.substr(at));
      break;
    }
    const std::size_t close = line.find('`', open + 1);
    p.Add(line.substr(at, open - at)).Code(line.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

void wordNote(Prose& p, std::string_view word) {
  const std::optional<WordNote> note = noteFor(word);
  p.Paragraph().Strong(word);
  // A keyword with neither an operator's note nor an entry in kWordNotes is described as reserved,
  // so a keyword the language does use needs one of the two.
  if (!note) {
    p.Paragraph().Add("Reserved: the language does not use this word, and it cannot be a name.");
    return;
  }
  p.Paragraph();
  addLine(p, note->line);
  if (!note->section.empty()) p.See(note->section);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// What a text read as a set holds, or why it does not read.
void setNote(Prose& p, std::string_view literal) {
  // `literal` comes without its quotes, which the callers strip. The reader decides between
  // addresses and ports, and the sentence follows the alternative it returned.
  auto set = sets::ReadSetLiteral(literal);
  p.Paragraph();
  if (!set.ok()) {
    p.Add("Does not read as a set: " + set.error().reason +
          ". After `in` it stops the policy from loading.");
    return;
  }
  if (const auto* addresses = std::get_if<sets::AddressSet>(&set.value())) {
    p.Add("A set of " + plural(addresses->Size(), "entry", "entries") +
          ": addresses and prefixes.");
  } else {
    // Whatever is not an AddressSet is taken as a PortSet; std::get would throw if the variant
    // held a third kind.
    p.Add("A set of " + plural(std::get<sets::PortSet>(set.value()).Size(), "entry", "entries") +
          ": ports and port ranges.");
  }
}

// A table's line as a sentence: a capital first, a full stop last.
std::string sentence(std::string_view line) {
  // Turns "remote port" into "Remote port." and leaves an empty line or an existing full stop as
  // it is. Just a to z are raised, so any other first character stays unchanged.
  std::string s(line);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  if (!s.empty() && s.back() != '.') s += '.';
  return s;
}

std::string_view kindName(bytecode::FieldKind kind) {
  return kind == bytecode::FieldKind::Integer ? "number" : "text";
}

// Continues the current paragraph instead of starting one, so the caller decides what stands
// before the list: connNote opens a fresh paragraph, fieldNote goes on after its own sentence.
void memberNames(Prose& p) {
  p.Add("Its members: ");
  for (std::size_t i = 0; i < bytecode::kConnFields.size(); ++i) {
    if (i) p.Add(", ");
    p.Code(bytecode::kConnFields[i].name);
  }
  p.Add(".");
}

void connNote(Prose& p) {
  p.Paragraph().Strong("conn").Add(": the connection being judged.");
  p.Paragraph();
  memberNames(p);
  p.See("What a connection looks like");
}

void fieldNote(Prose& p, std::string_view name) {
  const int index = bytecode::ConnFieldIndex(name);
  // A negative index means there is no such member, and has to be dealt with before the cast below
  // turns it into an index into kConnFields.
  if (index < 0) {
    p.Paragraph().Strong("conn." + std::string(name));
    p.Paragraph().Add("Not a member of conn: it reads nil. ");
    memberNames(p);
    return;
  }
  const bytecode::ConnField& f = bytecode::kConnFields[static_cast<std::size_t>(index)];
  p.Paragraph()
      .Strong("conn." + std::string(f.name))
      .Add(" (" + std::string(kindName(f.kind)) + ")");
  p.Paragraph().Add(sentence(f.description));
  p.Paragraph().Add("Example: ").Code(f.example);
}

void directiveNote(Prose& p, std::string_view key) {
  p.Paragraph().Strong(key);
  const directives::DirectiveInfo* d = directives::FindDirective(key);
  if (!d) {
    p.Paragraph().Add("Not a directive: it is ignored. The directives: ");
    for (std::size_t i = 0; i < directives::kDirectives.size(); ++i) {
      if (i) p.Add(", ");
      p.Code(directives::kDirectives[i].key);
    }
    p.Add(".");
    return;
  }
  // The description stands in mid-sentence, between "Sets " and a full stop, so the table has to
  // hold a phrase and not a whole sentence.
  p.Paragraph().Add("Sets " + std::string(d->description) + ". Default: ").Code(d->defaultValue);
  p.Add(".");
}

// The code words of a global's value, comments left out.
std::vector<std::size_t> valueWords(const Outline& o, const GlobalEntry& g) {
  std::vector<std::size_t> words;
  // A global without a value has no first word and gives an empty list. Otherwise both ends are
  // included: valueLast is itself a word of the value.
  if (g.valueFirst == kNoWord) return words;
  for (std::size_t w = g.valueFirst; w <= g.valueLast; ++w) {
    // Comments are dropped because globalNote recognises a value by its number of words and their
    // positions, which a comment in between would shift.
    if (o.words[w].role != Role::Comment) words.push_back(w);
  }
  return words;
}

void globalNote(Prose& p, const Outline& o, std::int32_t symbol) {
  const Symbol& s = o.symbols[static_cast<std::size_t>(symbol)];
  const GlobalEntry* in = nullptr;
  std::size_t lines = 0;
  // Counts the entries that bind this symbol and picks the one that holds its definition. A name
  // bound twice has two entries, and the value shown is the one in force.
  for (const GlobalEntry& g : o.globals) {
    if (g.name == kNoWord || o.words[g.name].symbol != symbol) continue;
    ++lines;
    if (g.name == s.definition) in = &g;
  }
  if (!in) return;
  std::string declaration = "global " + std::string(s.name) + " =";
  const std::vector<std::size_t> value = valueWords(o, *in);
  if (!value.empty()) {
    // The value is cut from the source, first word to last, so spacing and comments between them
    // appear as written. `value`, which leaves comments out, serves the tests below.
    const std::size_t begin = o.words[in->valueFirst].begin;
    declaration +=
        " " + Shortened(o.text.substr(begin, o.words[in->valueLast].end - begin), kShownValueBytes);
  }
  p.Block(declaration);
  // A lone string is explained as a set just when its symbol is marked as tested as one; otherwise
  // the declaration stands without a set note.
  if (value.size() == 1 && o.words[value[0]].Is(lexer::TokenType::STRING) && s.testedAsSet) {
    const std::string_view quoted = o.TextOf(value[0]);
    setNote(p, quoted.substr(1, quoted.size() - 2));
  } else if (value.size() >= 2 && o.TextOf(value[0]) == "new") {
    // The counts include the brackets: `new List()` is four words, and `new AddressSet('FILE')` is
    // five, with the quoted file at index 3. Any other shape gets no extra sentence.
    const std::string_view type = o.TextOf(value[1]);
    if (type == "List" && value.size() == 4) {
      p.Paragraph().Add("A List, empty at start-up.");
    } else if (type == "AddressSet" && value.size() == 5 &&
               o.words[value[3]].Is(lexer::TokenType::STRING)) {
      const std::string_view quoted = o.TextOf(value[3]);
      p.Paragraph()
          .Add("A set of addresses and prefixes read from the file ")
          .Code(quoted.substr(1, quoted.size() - 2))
          .Add(" (relative to the policy's folder) when the policy loads.");
    }
  }
  if (lines > 1) {
    p.Paragraph().Add("Bound on " + std::to_string(lines) + " lines; the last, line " +
                      std::to_string(LineNumber(o.text, o.words[s.definition].begin)) +
                      ", is in force.");
  }
}

void localNote(Prose& p, const Outline& o, const Symbol& s) {
  p.Paragraph().Strong(s.name);
  const ListenerEntry& l = o.listeners[static_cast<std::size_t>(s.listener)];
  p.Paragraph().Add("A variable of listener ");
  p.Code(l.name == kNoWord ? std::string_view("?") : o.TextOf(l.name));
  p.Add(", first assigned on line " +
        std::to_string(LineNumber(o.text, o.words[s.definition].begin)) +
        "; it lasts for one connection's run.");
}

void listenerNote(Prose& p, const Outline& o, std::size_t word) {
  // The listener's place is found by comparing word indexes, not names, so two listeners of the
  // same name stay apart. The second of three gives index 1 and reads "Listener 2 of 3".
  std::size_t index = 0;
  while (index < o.listeners.size() && o.listeners[index].name != word) ++index;
  p.Paragraph().Strong("listener " + std::string(o.TextOf(word)));
  p.Paragraph().Add("Listener " + std::to_string(index + 1) + " of " +
                    std::to_string(o.listeners.size()) +
                    ": it runs for every connection that the listeners before it did not "
                    "decide, in the order written.");
}

// Fills `p` for the word; false when there is nothing to say.
bool describe(Prose& p, const Outline& o, std::size_t w) {
  const Word& word = o.words[w];
  const std::string_view text = o.TextOf(w);
  switch (word.role) {
    case Role::Keyword:
      wordNote(p, text);
      return true;
    case Role::TypeName:
      // The note for `new` covers both List and AddressSet, so a type name shows that note, under
      // the heading "new", instead of having an entry of its own.
      wordNote(p, "new");
      return true;
    case Role::InOperator:
      wordNote(p, "in");
      return true;
    case Role::DirectiveKey:
      directiveNote(p, text);
      return true;
    case Role::DirectiveValue:
      for (const DirectiveEntry& d : o.directives) {
        if (d.value == w) directiveNote(p, o.TextOf(d.key));
      }
      return true;
    case Role::ListenerName:
      listenerNote(p, o, w);
      return true;
    case Role::Conn:
      connNote(p);
      if (word.context == Context::GlobalValue) {
        p.Paragraph().Add("A global's value sees no connection: here it reads nil.");
      }
      return true;
    case Role::Parameter:
      if (text == "conn") {
        connNote(p);
      } else {
        p.Paragraph().Strong(text);
        p.Paragraph().Add("The connection is always named ").Code("conn").Add(": here ");
        p.Code(text).Add(" reads nil.");
        p.See("connection-name");
      }
      return true;
    case Role::Field:
      fieldNote(p, text);
      return true;
    case Role::Member:
      p.Paragraph().Strong(text);
      p.Paragraph().Add("Only ").Code("conn").Add(" has members: this reads nil.");
      p.See("member-not-conn");
      return true;
    case Role::SetText:
      p.Paragraph().Strong("set");
      // The word's text still has its quotes: '80' is four bytes, and substr(1, 2) hands 80 to
      // setNote.
      setNote(p, text.substr(1, text.size() - 2));
      p.See(kSets);
      return true;
    case Role::GlobalName:
    case Role::LocalName:
    case Role::Name:
      // A negative symbol means the name is bound to nothing. It is tested before the symbol
      // serves as an index, and the context then decides which explanation is given.
      if (word.symbol < 0) {
        p.Paragraph().Strong(text);
        p.Paragraph();
        if (word.context == Context::GlobalValue) {
          p.Add("A global's value sees no other global: here it reads nil.");
          p.See("global-reads-name");
        } else {
          p.Add("No global, and no variable of this listener, has this name: it reads nil.");
          p.See("unbound-name");
        }
        return true;
      }
      if (const Symbol& s = o.symbols[static_cast<std::size_t>(word.symbol)]; s.global) {
        globalNote(p, o, word.symbol);
      } else {
        localNote(p, o, s);
      }
      return true;
    case Role::Other:
    case Role::Comment:
      // Leads to false, which DescribeAt turns into a null hover.
      break;
  }
  return false;
}

}  // namespace

Json ProvideHover(const std::optional<DocumentPlace>&) { return nullptr; }

// Goes from cursor to answer: outline the text, find the word at the byte offset, let describe
// fill the prose, then give the range of that whole word in the client's units. The outline is
// built anew on each call, so it matches the document's text at that moment.
Json DescribeAt(const DocumentPlace& at, MarkupKind format, PositionEncoding encoding) {
  const Outline o = MakeOutline(at.document.text);
  const std::size_t w = o.WordAt(at.offset);
  if (w == kNoWord) return nullptr;
  Prose p(format);
  if (!describe(p, o, w)) return nullptr;
  PlaceFinder places(o.text, encoding);
  return {{"contents", p.Markup()}, {"range", WordRange(places, o, w)}};
}

}  // namespace qel::lsp
