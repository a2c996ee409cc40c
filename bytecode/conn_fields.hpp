// The members a script may read on `conn`, defined once. The connection
// record stores them in this order, the VM resolves member names against this
// table, and the editor's completion and hover describe them from it. Adding
// a field is one row here plus, for a new source, how the runtime obtains it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::bytecode {

// What a member holds on the stack.
enum class FieldKind : std::uint8_t { Text, Integer };

// Where the runtime takes a member's value from when it makes the record.
enum class FieldSource : std::uint8_t {
  Fixed,      // the row's fixed value, the same for every connection
  PeerIp,     // the peer's address, without brackets or zone
  PeerPort,   // the peer's port
  TypeLabel,  // the policy's @type label
};

struct ConnField {
  std::string_view name;  // as a script writes it after "conn." (exact, case-sensitive)
  FieldKind kind;
  FieldSource source;
  std::string_view fixedText;  // the value of a Fixed text field
  std::int64_t fixedInteger;   // the value of a Fixed integer field
  // A Fixed value standing in for one this version does not look up, so a
  // rule on it gives every peer the same answer.
  bool placeholder;
  std::string_view description;  // one line, for editors
  std::string_view example;      // an example value as a script sees it
};

// In the order of the record's fields.
inline constexpr std::array kConnFields = {
    ConnField{"type", FieldKind::Text, FieldSource::Fixed, "tcp", 0, false,
              "the transport, always \"tcp\"", "'tcp'"},
    ConnField{"protocol", FieldKind::Text, FieldSource::TypeLabel, "", 0, false,
              "the policy's @type label", "'ssh'"},
    ConnField{"ip", FieldKind::Text, FieldSource::PeerIp, "", 0, false,
              "the peer's address: dotted IPv4, or IPv6 in its standard form without brackets",
              "'192.0.2.7'"},
    ConnField{"port", FieldKind::Integer, FieldSource::PeerPort, "", 0, false,
              "the peer's own port (an integer, never equal to a text literal)", "51324"},
    ConnField{"country", FieldKind::Text, FieldSource::Fixed, "US", 0, true,
              "always \"US\" in this version", "'US'"},
    ConnField{"hostname", FieldKind::Text, FieldSource::Fixed, "localhost", 0, true,
              "always \"localhost\" in this version", "'localhost'"},
    ConnField{"timestamp", FieldKind::Integer, FieldSource::Fixed, "", 1672531200, true,
              "always 1672531200 (2023-01-01 00:00:00 UTC) in this version", "1672531200"},
    ConnField{"payload", FieldKind::Text, FieldSource::Fixed, "", 0, true,
              "always empty: nothing is read from the peer", "''"},
};
inline constexpr std::size_t kConnFieldCount = kConnFields.size();
static_assert(
    [] {
      for (std::size_t i = 0; i < kConnFieldCount; ++i) {
        for (std::size_t j = i + 1; j < kConnFieldCount; ++j) {
          if (kConnFields[i].name == kConnFields[j].name) return false;
        }
      }
      return true;
    }(),
    "a name that appears twice would read only its first row");

// The index of the member `name` in kConnFields, or -1 when there is none.
constexpr int ConnFieldIndex(std::string_view name) {
  for (std::size_t i = 0; i < kConnFieldCount; ++i) {
    if (kConnFields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qel::bytecode
