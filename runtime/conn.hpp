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
#include "stdlib/object.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

// What the record is made from besides the table's fixed values.
struct ConnFacts {
  std::string_view ip;         // FieldSource::PeerIp
  std::int64_t port;           // FieldSource::PeerPort
  std::string_view typeLabel;  // FieldSource::TypeLabel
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

 private:
  // A union member, so that ~Conn destroys the values one by one rather than
  // in a loop: a record is made and dropped for every connection.
  union {
    const std::array<stdlib::Value, bytecode::kConnFieldCount> members_;
  };
};

// A record for the peer `ip`:`port`, served under the policy's type label `proto`.
stdlib::Ref<Conn> NewConn(std::string_view ip, std::int64_t port, std::string_view proto);

}  // namespace qel::runtime
