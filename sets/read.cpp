#include "sets/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace qel::sets {
namespace {

using stdlib::Fail;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Messages quote at most this many bytes of an entry.
constexpr std::size_t kQuotedBytes = 64;

std::string quote(std::string_view entry) {
  if (entry.size() <= kQuotedBytes) return "'" + std::string(entry) + "'";
  return "'" + std::string(entry.substr(0, kQuotedBytes)) + "...' (" +
         std::to_string(entry.size()) + " bytes)";
}

std::string prefixFault(std::string_view entry, PrefixFault fault) {
  std::string m = quote(entry) + " is not an address or prefix";
  switch (fault) {
    case PrefixFault::NotAnAddress:
      break;
    case PrefixFault::LeadingZero:
      m += ": a part with a leading zero could be read as octal";
      break;
    case PrefixFault::Zone:
      m += ": a set holds no zones";
      break;
    case PrefixFault::LengthTooLong:
      m += entry.find(':') == std::string_view::npos ? ": the length is above 32"
                                                     : ": the length is above 128";
      break;
  }
  return m;
}

// A port entry: digits, or digits "-" digits.
struct PortRange {
  int first = 0, last = 0;
};

enum class PortFault { None, NotAPort, OutOfRange, Backwards };

// A decimal port at text[i..], advancing i; -1 without a digit, 65536 for
// anything larger than 65535.
int port(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  int value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = std::min(65536, value * 10 + (text[i] - '0'));
  }
  return i == start ? -1 : value;
}

PortFault parsePortRange(std::string_view text, PortRange& out) {
  std::size_t i = 0;
  const int first = port(text, i);
  int last = first;
  if (i < text.size() && text[i] == '-') {
    ++i;
    last = port(text, i);
  }
  if (first < 0 || last < 0 || i != text.size()) return PortFault::NotAPort;
  if (first > 65535 || last > 65535) return PortFault::OutOfRange;
  if (last < first) return PortFault::Backwards;
  out = {first, last};
  return PortFault::None;
}

std::string portFault(std::string_view entry, PortFault fault) {
  std::string m = quote(entry) + " is not a port or port range";
  if (fault == PortFault::OutOfRange) m += ": ports run from 0 to 65535";
  if (fault == PortFault::Backwards) m += ": it ends before it starts";
  return m;
}

// Only digits and "-": what a port entry looks like, well formed or not.
bool looksLikePort(std::string_view entry) {
  for (const char c : entry) {
    if (!isDigit(c) && c != '-') return false;
  }
  return true;
}

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : text_(text) {}

  // The next entry, or false at the end.
  bool next(std::string_view& entry, std::size_t& offset) {
    while (pos_ < text_.size() && (text_[pos_] == ',' || isSpace(text_[pos_]))) ++pos_;
    if (pos_ == text_.size()) return false;
    offset = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && !isSpace(text_[pos_])) ++pos_;
    entry = text_.substr(offset, pos_ - offset);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

LiteralError literalError(std::size_t offset, std::string_view entry, std::string reason) {
  std::string message = "offset " + std::to_string(offset) + ": " + reason;
  return {offset, std::string(entry), std::move(reason), std::move(message)};
}

stdlib::Result<Set, LiteralError> readAddresses(LiteralReader entries, std::string_view entry,
                                                std::size_t offset) {
  AddressSet::Builder builder;
  do {
    const PrefixOrFault p = ParsePrefix(entry);
    if (p.prefix) {
      builder.Add(*p.prefix);
      continue;
    }
    PortRange unused;
    if (looksLikePort(entry) && parsePortRange(entry, unused) == PortFault::None) {
      return Fail(literalError(offset, entry, quote(entry) + " is a port, in a set of addresses"));
    }
    return Fail(literalError(offset, entry, prefixFault(entry, p.fault)));
  } while (entries.next(entry, offset));
  return Set(builder.Build());
}

stdlib::Result<Set, LiteralError> readPorts(LiteralReader entries, std::string_view entry,
                                            std::size_t offset) {
  PortSet::Builder builder;
  do {
    PortRange range;
    if (looksLikePort(entry)) {
      const PortFault fault = parsePortRange(entry, range);
      if (fault != PortFault::None)
        return Fail(literalError(offset, entry, portFault(entry, fault)));
      builder.Add(range.first, range.last);
      continue;
    }
    if (ParsePrefix(entry).prefix) {
      const bool block = entry.find('/') != std::string_view::npos;
      return Fail(literalError(
          offset, entry,
          quote(entry) + (block ? " is a prefix" : " is an address") + ", in a set of ports"));
    }
    return Fail(literalError(offset, entry, portFault(entry, PortFault::NotAPort)));
  } while (entries.next(entry, offset));
  return Set(builder.Build());
}

// The next word of `text` from `pos` (advanced past it): a run of bytes
// other than blanks, and other than commas when `commas` separate words too.
// False at the end.
bool nextWord(std::string_view text, std::size_t& pos, bool commas, std::string_view& word) {
  auto separates = [&](char c) { return isSpace(c) || (commas && c == ','); };
  while (pos < text.size() && separates(text[pos])) ++pos;
  if (pos == text.size()) return false;
  const std::size_t start = pos;
  while (pos < text.size() && !separates(text[pos])) ++pos;
  word = text.substr(start, pos - start);
  return true;
}

// An entry of a set file: every address from `first` to `last`.
struct Entry {
  Address first, last;
};

// A range's end: an address alone, no prefix.
std::optional<Address> rangeEnd(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  return ParseAddress(text);
}

// `text` as an address, a prefix or a range, or nullopt with `why` set.
std::optional<Entry> fileEntry(std::string_view text, std::string& why) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const PrefixOrFault p = ParsePrefix(text);
    if (!p.prefix) {
      why = prefixFault(text, p.fault);
      return std::nullopt;
    }
    return Entry{{p.prefix->ipv6, p.prefix->first}, {p.prefix->ipv6, p.prefix->last()}};
  }
  const std::string_view firstText = text.substr(0, dash), lastText = text.substr(dash + 1);
  const std::string notARange = quote(text) + " is not a range: ";
  const auto first = rangeEnd(firstText), last = rangeEnd(lastText);
  if (firstText.empty() || lastText.empty()) {
    why = notARange + "a range is FIRST-LAST, without blanks";
  } else if (!first || !last) {
    why = notARange + quote(first ? lastText : firstText) + " is not an address";
  } else if (first->ipv6 != last->ipv6) {
    why = notARange + "one end is IPv4 and the other IPv6";
  } else if (last->bits < first->bits) {
    why = notARange + "it ends before it starts";
  } else {
    return Entry{*first, *last};
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The lines of a set file, one at a time, into a set. Bytes come in pieces
// (`feed`); only a line cut between two pieces is copied, and a line longer
// than kMaxSetLineBytes is refused and skipped as it comes.
class FileReader {
 public:
  void feed(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const std::size_t lineFeed = bytes.find('\n', pos);
      const bool ends = lineFeed != std::string_view::npos;
      const std::size_t end = ends ? lineFeed : bytes.size();
      const std::string_view piece = bytes.substr(pos, end - pos);
      pos = ends ? end + 1 : end;
      if (skipping_) {
        skipping_ = !ends;
        continue;
      }
      if (held_.size() + piece.size() > kMaxSetLineBytes) {
        ++number_;
        blank_ = false;
        fault("longer than the limit of " + std::to_string(kMaxSetLineBytes) + " bytes");
        held_.clear();
        skipping_ = !ends;
        continue;
      }
      if (!ends) {
        held_.append(piece);
      } else if (held_.empty()) {
        line(piece);
      } else {
        held_.append(piece);
        line(held_);
        held_.clear();
      }
    }
  }

  // After the last piece: the last line, if it has no line feed.
  stdlib::Result<SetFileContents, std::string> finish() {
    if (!held_.empty()) line(held_);
    held_.clear();
    if (!faults_.empty()) {
      std::string m;
      for (const std::string& f : faults_) m += (m.empty() ? "" : "; ") + f;
      if (moreFaults_ > 0) {
        m += "; and " + std::to_string(moreFaults_) +
             (moreFaults_ == 1 ? " more line that does not read" : " more lines that do not read");
      }
      return Fail(m + " (a set file holds " + std::string(kSetFileFormat) + ")");
    }
    contents_.set = builder_.Build();
    contents_.blank = blank_;
    return std::move(contents_);
  }

 private:
  void fault(const std::string& why) {
    if (faults_.size() < kMaxReportedLines) {
      faults_.push_back("line " + std::to_string(number_) + ": " + why);
    } else {
      ++moreFaults_;
    }
  }

  // A whole line, without its line feed.
  void line(std::string_view text) {
    ++number_;
    if (number_ == 1 && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '#' || text[i] == ';') {
        blank_ = false;
        text = text.substr(0, i);
        break;
      }
    }
    std::size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    if (pos == text.size()) return;
    blank_ = false;
    // Only a line whose first word starts with their letter may be "add" or
    // "create" (or an IPv6 entry, "a::1"): the others go straight to entries.
    if (text[pos] == 'a' || text[pos] == 'c') {
      std::size_t end = pos;
      std::string_view word;
      nextWord(text, end, false, word);
      if (word == "add" || word == "create") {
        ipsetLine(text, word == "add");
        return;
      }
    }
    std::string_view word;
    while (nextWord(text, pos, true, word)) {
      if (!entry(word)) return;  // one fault a line
    }
  }

  // "add NAME ENTRY [option...]" or "create NAME [...]".
  void ipsetLine(std::string_view text, bool add) {
    std::size_t pos = 0;
    std::string_view word, name, value;
    nextWord(text, pos, false, word);
    const bool named = nextWord(text, pos, false, name);
    if (!named || (add && !nextWord(text, pos, false, value))) {
      fault(quote(trim(text)) + " is not an ipset line `" +
            (add ? "add NAME ENTRY" : "create NAME TYPE") + "`");
      return;
    }
    if (ipset_.empty()) {
      ipset_ = name;
    } else if (name != ipset_) {
      fault(quote(trim(text)) + " is ipset " + quote(name) + ", after lines of ipset " +
            quote(ipset_) + ": a set file holds one ipset");
      return;
    }
    if (!add) return;
    while (nextWord(text, pos, false, word)) {
      if (word == "nomatch") {
        fault(quote(value) +
              " is marked nomatch, which takes it out of the ipset: a set file lists only what "
              "is in the set");
        return;
      }
    }
    entry(value);
  }

  bool entry(std::string_view text) {
    std::string why;
    const std::optional<Entry> e = fileEntry(text, why);
    if (!e) {
      fault(why);
      return false;
    }
    // Once a line has failed, nothing is built: the set is refused whole.
    if (faults_.empty()) builder_.AddRange(e->first, e->last);
    if (const Coverage c = CoverageOf(e->first, e->last); c != Coverage::Part) {
      if (contents_.wholeFamily.size() < kMaxReportedLines) {
        contents_.wholeFamily.push_back({number_, std::string(text), c});
      } else {
        ++contents_.moreWholeFamily;
      }
    }
    return true;
  }

  std::size_t number_ = 0;  // lines read, the current one included
  std::string held_;        // the start of a line cut between pieces
  bool skipping_ = false;   // in a line too long to read, until its line feed
  bool blank_ = true;
  std::string ipset_;  // the ipset the first add or create line names
  std::vector<std::string> faults_;
  std::size_t moreFaults_ = 0;
  AddressSet::Builder builder_;
  SetFileContents contents_;
};

// Closes the descriptor when reading ends, however it ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

stdlib::Result<Set, LiteralError> ReadSetLiteral(std::string_view text) {
  LiteralReader entries(text);
  std::string_view first;
  std::size_t offset = 0;
  if (!entries.next(first, offset)) {
    std::string reason = "the set is empty: it names no address, prefix or port";
    return Fail(LiteralError{0, "", reason, reason});
  }
  return looksLikePort(first) ? readPorts(entries, first, offset)
                              : readAddresses(entries, first, offset);
}

std::string DescribeWholeFamily(const WholeFamilyEntry& e) {
  return quote(e.entry) + (e.coverage == Coverage::Every ? " holds every address, IPv4 and IPv6"
                                                         : " holds every IPv4 address");
}

std::vector<WholeFamilyEntry> WholeFamilyEntries(std::string_view literal) {
  std::vector<WholeFamilyEntry> found;
  LiteralReader entries(literal);
  std::string_view entry;
  std::size_t offset = 0;
  while (entries.next(entry, offset)) {
    const std::optional<Prefix> p = ParsePrefix(entry).prefix;
    if (!p) continue;
    const Coverage c = CoverageOf({p->ipv6, p->first}, {p->ipv6, p->last()});
    if (c != Coverage::Part) found.push_back({offset, std::string(entry), c});
  }
  return found;
}

stdlib::Result<SetFileContents, std::string> ReadSetText(std::string_view content) {
  FileReader reader;
  reader.feed(content);
  return reader.finish();
}

stdlib::Result<SetFileContents, std::string> ReadSetFile(const std::string& path,
                                                         std::int64_t limit) {
  auto fail = [&](std::string_view reason) { return Fail(path + ": " + std::string(reason)); };
  const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string tooLarge =
      limit >= kMaxSetFileBytes
          ? "larger than the limit of " + std::to_string(kMaxSetFileBytes) + " bytes"
          : "larger than the " + std::to_string(std::max<std::int64_t>(limit, 0)) +
                " bytes the policy's other set files leave of the limit of " +
                std::to_string(kMaxSetFileBytes) + " bytes for them all";
  limit = std::min(limit, kMaxSetFileBytes);
  if (st.st_size > limit) return fail(tooLarge);

  // Lines are read as the bytes come, so only a piece and a line cut
  // between two pieces are held beyond the set itself.
  constexpr std::size_t kPiece = 1 << 20;
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  FileReader reader;
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, piece.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read stops here.
    total += n;
    if (total > limit) return fail(tooLarge);
    reader.feed(std::string_view(piece.get(), static_cast<std::size_t>(n)));
  }
  auto contents = reader.finish();
  if (!contents.ok()) return fail(contents.error());
  contents.value().bytes = total;
  return contents;
}

}  // namespace qel::sets
