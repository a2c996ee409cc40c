// Bytes as JSON text: whatever decodes must come back equal after a round
// trip through the wire writer and the decoder, and the written form must be
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lsp/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const std::string written = qel::lsp::EncodeJson(value);
  if (!qel::lsp::ValidUtf8(written)) std::abort();
  const auto back = nlohmann::json::parse(written, nullptr, false);
  if (back.is_discarded() || back != value) std::abort();
  return 0;
}
