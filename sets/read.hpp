// Reading sets written as text: a set literal in a policy, and a set file.
//
// A literal is a list of entries separated by commas and whitespace (space,
// tab, line feed, carriage return, vertical tab, form feed), in any number:
// "10.0.0.0/8, 192.168.7.1 2001:db8::/32" or "22, 80, 443, 8000-8100". Either
// every entry is an address or prefix, or every entry is a port (0-65535) or
// an inclusive port range; the first entry decides which.
//
// A set file holds one address or prefix per line. "#" starts a comment, to
// the end of its line; blank lines and whitespace around an entry are fine,
// and so is CRLF. An empty file is the empty set.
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

// No set file is read past this size.
inline constexpr std::int64_t kMaxSetFileBytes = std::int64_t{1} << 30;

// The set a set file's `content` holds, or the first malformed line's error:
// "line 12: '300.1.1.1' is not an address or prefix" (lines count from 1).
// Thread-safe.
stdlib::Result<AddressSet, std::string> ReadSetText(std::string_view content);

// The set in the file at `path`, taken as given (the caller resolves a
// relative path), or an error "<path>: <reason>": it cannot be opened or read
// ("<path>: No such file or directory"), it is not a regular file, it holds
// more than kMaxSetFileBytes, or a line is malformed ("<path>: line 12: ...").
// Only a regular file is read, opened without blocking (a FIFO cannot stall
// the reader). Thread-safe.
stdlib::Result<AddressSet, std::string> ReadSetFile(const std::string& path);

}  // namespace qel::sets
