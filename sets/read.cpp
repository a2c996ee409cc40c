#include "sets/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The lines of a set file, one at a time, into a set.
class LineReader {
 public:
  // Reads the next line (without its line feed); false, with `error` set,
  // when it is malformed.
  bool read(std::string_view line, std::string& error) {
    ++number_;
    line = line.substr(0, line.find('#'));
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (line.empty()) return true;
    const PrefixOrFault p = ParsePrefix(line);
    if (!p.prefix) {
      error = "line " + std::to_string(number_) + ": " + prefixFault(line, p.fault);
      return false;
    }
    builder_.Add(*p.prefix);
    return true;
  }

  // Reads every whole line of `text`, and the rest too when `final`; gives
  // the bytes read (the unfinished last line is left). The first
  // `noLineFeed` bytes are known to hold no line feed: a long line that
  // comes in many reads is searched once.
  bool readLines(std::string_view text, std::size_t noLineFeed, bool final, std::size_t& used,
                 std::string& error) {
    used = 0;
    for (;;) {
      const std::size_t end = text.find('\n', std::max(used, noLineFeed));
      if (end == std::string_view::npos) break;
      if (!read(text.substr(used, end - used), error)) return false;
      used = end + 1;
    }
    if (final && used < text.size()) {
      if (!read(text.substr(used), error)) return false;
      used = text.size();
    }
    return true;
  }

  AddressSet build() { return builder_.Build(); }

 private:
  std::size_t number_ = 0;
  AddressSet::Builder builder_;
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

stdlib::Result<AddressSet, std::string> ReadSetText(std::string_view content) {
  LineReader lines;
  std::string error;
  std::size_t used = 0;
  if (!lines.readLines(content, 0, true, used, error)) return Fail(std::move(error));
  return lines.build();
}

stdlib::Result<AddressSet, std::string> ReadSetFile(const std::string& path) {
  auto fail = [&](std::string_view reason) { return Fail(path + ": " + std::string(reason)); };
  const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string tooLarge =
      "larger than the limit of " + std::to_string(kMaxSetFileBytes) + " bytes";
  if (st.st_size > kMaxSetFileBytes) return fail(tooLarge);

  // Lines are read as the bytes come, so only an unfinished line is held
  // beyond the set itself.
  constexpr std::size_t kChunk = 1 << 20;
  LineReader lines;
  std::string error;
  std::string buffer;
  std::size_t held = 0;  // bytes of an unfinished line at the front of `buffer`
  std::int64_t total = 0;
  for (;;) {
    buffer.resize(held + kChunk);
    const ssize_t n = ::read(file.fd, buffer.data() + held, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A file that grows while it is read stops here.
    total += n;
    if (total > kMaxSetFileBytes) return fail(tooLarge);
    const std::size_t size = held + static_cast<std::size_t>(n);
    std::size_t used = 0;
    if (!lines.readLines(std::string_view(buffer.data(), size), held, n == 0, used, error)) {
      return fail(error);
    }
    if (n == 0) return lines.build();
    // What is left lies after the last line feed, in the bytes just read
    // (or is all of a line still coming, which stays where it is).
    held = size - used;
    if (used > 0) std::memmove(buffer.data(), buffer.data() + used, held);
  }
}

}  // namespace qel::sets
