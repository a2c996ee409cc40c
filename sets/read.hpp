// Reading sets written as text: a set literal in a policy, and a set file.
//
// A literal is a list of entries separated by commas and whitespace (space,
// tab, line feed, carriage return, vertical tab, form feed), in any number:
// "10.0.0.0/8, 192.168.7.1 2001:db8::/32" or "22, 80, 443, 8000-8100". Either
// every entry is an address or prefix, or every entry is a port (0-65535) or
// an inclusive port range; the first entry decides which.
//
// A set file holds addresses, prefixes and ranges as operators keep them:
//   - entries separated by blanks and commas, any number to a line
//     ("10.0.0.0/8, 192.168.7.1 2001:db8::/32"); blank lines and CRLF are fine;
//   - "#" or ";" starts a comment, to the end of its line, alone on its line
//     or after an entry ("1.10.16.0/20 ; SBL256894", as DROP lists write it);
//   - a range "FIRST-LAST": two addresses of one family, FIRST <= LAST
//     ("10.0.0.5-10.0.0.17", "2001:db8::-2001:db8::ff"), every address
//     between held, as exactly as the prefixes that cover it would;
//   - `ipset save` output: "add NAME ENTRY [option...]" takes ENTRY (options
//     such as "timeout 600" are ignored, but "nomatch", which excludes the
//     entry, is refused), "create NAME ..." is skipped, and every such line
//     names the same ipset;
//   - a byte-order mark at the start is skipped.
// Anything else is an error naming its line; every malformed line is
// reported (the first kMaxReportedLines, then a count). A line longer than
// kMaxSetLineBytes is refused as it is read, without being held whole.
//
// Entries are read as sets/address.hpp says: IPv4 with a leading zero in a
// part ("010.0.0.1") and IPv6 with a zone ("fe80::1%eth0") are refused, and a
// prefix with bits set below its length ("10.0.0.1/8") is accepted as the
// block it falls in (10.0.0.0/8), as most tools read it.
//
// Messages quote entries as written (cut after 64 bytes): whoever prints one
// escapes its control characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sets/sets.hpp"
#include "stdlib/result.hpp"

namespace qel::sets {

using Set = std::variant<AddressSet, PortSet>;

// Why a literal does not read: the first malformed entry.
struct LiteralError {
  std::size_t offset = 0;  // the entry's first byte in the literal's text
  std::string entry;       // the entry as written; empty when the list is empty
  // "'300.1.1.1' is not an address or prefix", or for an empty list "the set
  // is empty: it names no address, prefix or port".
  std::string reason;
  // The reason after "offset N: " (the empty list's reason alone).
  std::string message;
};

// The set `text` writes, or its first malformed entry. Thread-safe.
stdlib::Result<Set, LiteralError> ReadSetLiteral(std::string_view text);

// No set file is read past this size, nor a policy's set files past it in
// all: well under the service's memory limit (MemoryMax=1G in
// packaging/qel.service) at the most their entries can take while the sets
// are built (measured: 8 bytes a byte of file), with the running policy's
// sets (5 a byte) still held.
inline constexpr std::int64_t kMaxSetFileBytes = std::int64_t{32} << 20;
// No line of a set file is read past this size.
inline constexpr std::size_t kMaxSetLineBytes = 4096;
// Malformed lines (and entries that hold a whole family) reported by name.
inline constexpr std::size_t kMaxReportedLines = 20;
// The format, as a message about malformed lines ends: "(a set file holds
// <kSetFileFormat>)".
inline constexpr std::string_view kSetFileFormat =
    "one address, prefix or range per line; `#` or `;` starts a comment";

// An entry that holds every IPv4 address, or every address.
struct WholeFamilyEntry {
  std::size_t where = 0;  // in a literal, the entry's offset; in a file, its line (from 1)
  std::string entry;      // as written
  Coverage coverage = Coverage::EveryIpv4;
};

// "'0.0.0.0/0' holds every IPv4 address", "'::/0' holds every address, IPv4
// and IPv6".
std::string DescribeWholeFamily(const WholeFamilyEntry& e);

// The entries of an address literal that hold a whole family, in order
// (none for a literal that does not read as addresses). Thread-safe.
std::vector<WholeFamilyEntry> WholeFamilyEntries(std::string_view literal);

// What a set file holds.
struct SetFileContents {
  AddressSet set;
  // Nothing in it but blanks, line ends and a byte-order mark: no entry, no
  // comment, no ipset line. An emptied file looks so; a set meant to be
  // empty is written as a comment.
  bool blank = true;
  std::vector<WholeFamilyEntry> wholeFamily;  // the first kMaxReportedLines
  std::size_t moreWholeFamily = 0;            // the rest, counted
  std::int64_t bytes = 0;                     // the file's size, as read
};

// What a set file's `content` holds, or why it does not read: "line 12:
// '300.1.1.1' is not an address or prefix; line 14: ... (a set file holds
// ...)", every malformed line named (lines count from 1), kSetFileFormat
// last. Thread-safe.
stdlib::Result<SetFileContents, std::string> ReadSetText(std::string_view content);

// What the file at `path` holds, taken as given (the caller resolves a
// relative path), or an error "<path>: <reason>": it cannot be opened or read
// ("<path>: No such file or directory"), it is not a regular file, it holds
// more than `limit` bytes (what a policy's other set files leave of
// kMaxSetFileBytes), or lines are malformed ("<path>: line 12: ...", as
// ReadSetText). Only a regular file is read, opened without blocking (a FIFO
// cannot stall the reader), a piece at a time: beyond the set, at most one
// piece and one line are held. Thread-safe.
stdlib::Result<SetFileContents, std::string> ReadSetFile(const std::string& path,
                                                         std::int64_t limit = kMaxSetFileBytes);

}  // namespace qel::sets
