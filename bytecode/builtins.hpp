// The builtins that OP_CALL_BUILTIN names, defined once. A row gives the
// builtin's identifier, its name as the instruction's operand text (matched
// exactly and case-sensitively), how many values it pops and pushes, and a
// line for editors. The compiler emits the names from here and the VM
// resolves operands against this table when it prepares a chunk; a name that
// is not in it is no fault, the call does nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#define QEL_BUILTINS(X)                                                                       \
  X(NewList, "new_List", 0, 1, "a new empty List")                                            \
  X(Append, "append", 2, 0,                                                                   \
    "pops a value, then a collection; appends the value when the collection is a List")       \
  X(Remove, "remove", 2, 0,                                                                   \
    "pops a value, then a collection; removes the first item equal to the value when the "    \
    "collection is a List")                                                                   \
  X(Add, "add", 2, 1,                                                                         \
    "pops b, then a; pushes a + b: integers and numeric texts add exactly as numbers, other " \
    "texts are joined")                                                                       \
  X(In, "in", 2, 1,                                                                           \
    "pops a set, then a value; pushes whether the set holds the value: an address set holds " \
    "address texts, a port set integer ports; a text operand is read as a set literal")

namespace qel::bytecode {

enum class Builtin : std::uint8_t {
#define QEL_BUILTIN_ENUM(id, ...) id,
  QEL_BUILTINS(QEL_BUILTIN_ENUM)
#undef QEL_BUILTIN_ENUM
};

struct BuiltinInfo {
  std::string_view name;
  std::uint8_t pops;
  std::uint8_t pushes;
  std::string_view description;
};

inline constexpr std::array kBuiltins = {
#define QEL_BUILTIN_INFO(id, name, pops, pushes, description) \
  BuiltinInfo{name, pops, pushes, description},
    QEL_BUILTINS(QEL_BUILTIN_INFO)
#undef QEL_BUILTIN_INFO
};
inline constexpr std::size_t kBuiltinCount = kBuiltins.size();
static_assert(
    [] {
      for (std::size_t i = 0; i < kBuiltinCount; ++i) {
        for (std::size_t j = i + 1; j < kBuiltinCount; ++j) {
          if (kBuiltins[i].name == kBuiltins[j].name) return false;
        }
      }
      return true;
    }(),
    "a name that appears twice would call only its first row");

constexpr const BuiltinInfo& BuiltinInfoOf(Builtin b) {
  return kBuiltins[static_cast<std::size_t>(b)];
}
constexpr std::string_view BuiltinName(Builtin b) { return BuiltinInfoOf(b).name; }

// The builtin an operand names, or nullopt for a name not in the table.
constexpr std::optional<Builtin> FindBuiltin(std::string_view name) {
  for (std::size_t i = 0; i < kBuiltinCount; ++i) {
    if (kBuiltins[i].name == name) return static_cast<Builtin>(i);
  }
  return std::nullopt;
}

// `new T()` calls the builtin named by this prefix and T. Only "new_List" is
// in the table, so making any other type does nothing.
inline constexpr std::string_view kNewPrefix = "new_";
static_assert(BuiltinName(Builtin::NewList).starts_with(kNewPrefix));

// The builtin name that `new` of `typeName` calls.
inline std::string NewCallName(std::string_view typeName) {
  std::string name(kNewPrefix);
  name += typeName;
  return name;
}

}  // namespace qel::bytecode
