#include "runtime/conn.hpp"

namespace qel::runtime {

using stdlib::Value;

Conn::Conn(std::string_view ip, std::int64_t port, std::string_view proto)
    : Type(Value::Text("tcp")),
      Protocol(Value::Text(proto)),
      IP(Value::Text(ip)),
      Port(Value::Integer(port)),
      Country(Value::Text("US")),
      Hostname(Value::Text("localhost")),
      Timestamp(Value::Integer(1672531200)),  // 2023-01-01 00:00:00 UTC
      Payload(Value::Text("")) {}

int MemberIndex(std::string_view name) {
  for (int i = 0; i < 8; ++i) {
    if (kMemberNames[i] == name) return i;
  }
  return -1;
}

const Value* Conn::Member(std::string_view name) const {
  const int i = MemberIndex(name);
  return i < 0 ? nullptr : &Member(i);
}

stdlib::Ref<Conn> NewConn(std::string_view ip, std::int64_t port, std::string_view proto) {
  return stdlib::MakeRef<Conn>(ip, port, proto);
}

}  // namespace qel::runtime
