// The connection record that scripts read through `conn`. Its members are the
// rows of bytecode/conn_fields.hpp, stored in that order. Immutable once made,
// shared by reference (it may outlive its connection inside a List), and so
// read by any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytecode/conn_fields.hpp"
#include "sets/address.hpp"
#include "stdlib/object.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

// What the record is made from besides the table's fixed values.
struct ConnFacts {
  std::string_view ip;         // FieldSource::PeerIp
  std::int64_t port;           // FieldSource::PeerPort
  std::string_view typeLabel;  // FieldSource::TypeLabel
  // The peer's address as a number, when the maker has it (from the socket):
  // a set then looks it up without reading `ip` again. Null: read `ip`.
  const sets::Address* address = nullptr;
};

class Conn final : public stdlib::Object {
 public:
  explicit Conn(const ConnFacts& facts);
  ~Conn() override;

  // The member at `index` into bytecode::kConnFields, which must be valid.
  // Text members are held as script values, so reading one copies no bytes
  // beyond the value itself.
  const stdlib::Value& Member(std::size_t index) const { return members_[index]; }
  // The member a script reads by `name`, or nullptr for a name not in the table.
  const stdlib::Value* Member(std::string_view name) const;
  // The peer's address as a number, or null when the record was made from
  // its text alone.
  const sets::Address* Address() const { return hasAddress_ ? &address_ : nullptr; }

 private:
  // A union member, so that ~Conn destroys the values one by one rather than
  // in a loop: a record is made and dropped for every connection.
  union {
    const std::array<stdlib::Value, bytecode::kConnFieldCount> members_;
  };
  sets::Address address_;
  bool hasAddress_ = false;
};

// A record for the peer `ip`:`port`, served under the policy's type label `proto`.
// `address`, when given, is `ip` as a number.
stdlib::Ref<Conn> NewConn(std::string_view ip, std::int64_t port, std::string_view proto,
                          const sets::Address* address = nullptr);

}  // namespace qel::runtime
