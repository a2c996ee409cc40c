// The connection record that scripts read through `conn`. Immutable once
// made, shared by reference (it may outlive its connection inside a List).
#pragma once

#include <cstdint>
#include <string_view>

#include "stdlib/object.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

class Conn final : public stdlib::Object {
 public:
  Conn(std::string_view ip, std::int64_t port, std::string_view proto);

  // Text fields are held as script values, so reading one copies no bytes
  // beyond the value itself.
  const stdlib::Value Type;       // "tcp"
  const stdlib::Value Protocol;   // the backend's type label
  const stdlib::Value IP;         // the peer's address, without brackets
  const stdlib::Value Port;       // integer: the peer's port
  const stdlib::Value Country;    // "US"
  const stdlib::Value Hostname;   // "localhost"
  const stdlib::Value Timestamp;  // integer: 1672531200
  const stdlib::Value Payload;    // empty text

  // The member a script reads by `name`, or nullptr for a name not in the table.
  const stdlib::Value* Member(std::string_view name) const;
  // The same by index into kMemberNames (0 to 7), as resolved once per chunk.
  const stdlib::Value& Member(int index) const {
    switch (index) {
      case 0:
        return Type;
      case 1:
        return Protocol;
      case 2:
        return IP;
      case 3:
        return Port;
      case 4:
        return Country;
      case 5:
        return Hostname;
      case 6:
        return Timestamp;
      default:
        return Payload;
    }
  }
};

// Script member names, in the order of the record's fields.
inline constexpr std::string_view kMemberNames[] = {"type",    "protocol", "ip",        "port",
                                                    "country", "hostname", "timestamp", "payload"};
// The index of a member name, or -1.
int MemberIndex(std::string_view name);

stdlib::Ref<Conn> NewConn(std::string_view ip, std::int64_t port, std::string_view proto);

}  // namespace qel::runtime
