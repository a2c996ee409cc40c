#include "lsp/json_reader.hpp"

#include <algorithm>

#include <simdjson.h>

#include <mutex>
#include <string_view>

namespace qel::lsp {
namespace {

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

using Json = nlohmann::json;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Bodies above this size go to nlohmann-json alone: simdjson's scratch space
// is several times the largest body it has read, and is kept for the next
// one; such messages are rare enough that their speed does not matter.
constexpr std::size_t kFastLimit = 4u << 20;

// A decoded scalar read as a T and stored as the nlohmann-json value of it.
template <typename T>
bool scalar(element e, Json& out) {
  T value;
  if (e.get(value)) return false;
  out = value;
  return true;
}

// The nlohmann-json value of a decoded element. Recursion is bounded by the
// parser's depth limit (1024 levels).
bool convert(element e, Json& out) {
  switch (e.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object object;
      if (e.get(object)) return false;
      out = Json::object();
      for (const auto field : object) {
        // Assigned in order, so a repeated key keeps its last value.
        Json value;
        if (!convert(field.value, value)) return false;
        out[std::string(field.key)] = std::move(value);
      }
      return true;
    }
    case element_type::ARRAY: {
      simdjson::dom::array array;
      if (e.get(array)) return false;
      out = Json::array();
      for (const element item : array) {
        Json value;
        if (!convert(item, value)) return false;
        out.push_back(std::move(value));
      }
      return true;
    }
    case element_type::STRING:
      return scalar<std::string_view>(e, out);
    case element_type::INT64: {
      std::int64_t n;
      if (e.get(n)) return false;
      // nlohmann-json keeps a non-negative integer as unsigned.
      if (n >= 0) {
        out = static_cast<std::uint64_t>(n);
      } else {
        out = n;
      }
      return true;
    }
    case element_type::UINT64:
      return scalar<std::uint64_t>(e, out);
    case element_type::DOUBLE:
      return scalar<double>(e, out);
    case element_type::BOOL:
      return scalar<bool>(e, out);
    case element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

}  // namespace

bool DecodeJsonFast(std::string& body, Json& out) {
  const std::size_t size = body.size();
  if (size > kFastLimit) return false;
  // One parser for the process, never destroyed: it keeps its scratch space
  // between messages, and no exit path has to tear down a library object.
  static std::mutex lock;
  static simdjson::dom::parser& parser = *new simdjson::dom::parser;
  std::lock_guard<std::mutex> hold(lock);
  body.resize(size + kJsonPadding);  // readable bytes past the end, as simdjson needs
  element root;
  const bool parsed = !parser.parse(body.data(), size, /*realloc_if_needed=*/false).get(root);
  body.resize(size);
  Json value;
  if (!parsed || !convert(root, value)) return false;
  out = std::move(value);
  return true;
}

std::size_t JsonNesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json DecodeJson(std::string& body) {
  Json value;
  if (DecodeJsonFast(body, value)) return value;
  // Each level costs nlohmann-json a value and an allocation: a body of
  // nothing but brackets would take many times its size.
  if (JsonNesting(body) > kMaxJsonNesting) return Json(Json::value_t::discarded);
  return Json::parse(body, nullptr, /*allow_exceptions=*/false);
}

}  // namespace qel::lsp
