// Bytes as JSON text: the message decoder reads them exactly as nlohmann-json
// does; whatever decodes must come back equal after a round trip through the
// wire writer and the decoder, and the written form must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lsp/json_reader.hpp"
#include "lsp/json_writer.hpp"

namespace {

// Both refuse the text, or both give values that are written alike.
void requireSameReading(const nlohmann::json& expected, std::string text) {
  const auto actual = qel::lsp::DecodeJson(text);
  if (expected.is_discarded() != actual.is_discarded()) std::abort();
  if (expected.is_discarded()) return;
  const auto show = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (show(expected) != show(actual)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  requireSameReading(value, std::string(text));
  if (value.is_discarded()) return 0;
  const std::string written = qel::lsp::EncodeJson(value);
  if (!qel::lsp::ValidUtf8(written)) std::abort();
  const auto back = nlohmann::json::parse(written, nullptr, false);
  if (back.is_discarded() || back != value) std::abort();
  return 0;
}
