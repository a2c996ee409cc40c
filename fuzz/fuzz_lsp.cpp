// Bytes as the language server's input stream. Whatever comes in, what goes
// out must be a sequence of well-framed messages, each valid JSON, and
// serving must end with status 0 or 1 (an "exit" ends it by returning, never
// by ending the process).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "lsp/json_writer.hpp"
#include "lsp/server.hpp"

namespace {

void checkFrames(std::string_view out) {
  constexpr std::string_view kHeader = "Content-Length: ";
  while (!out.empty()) {
    if (out.substr(0, kHeader.size()) != kHeader) std::abort();
    out.remove_prefix(kHeader.size());
    std::size_t length = 0, digits = 0;
    while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') {
      length = length * 10 + static_cast<std::size_t>(out[digits] - '0');
      ++digits;
    }
    if (digits == 0) std::abort();
    out.remove_prefix(digits);
    if (out.substr(0, 4) != "\r\n\r\n" || out.size() < 4 + length) std::abort();
    const std::string_view body = out.substr(4, length);
    if (!qel::lsp::ValidUtf8(body)) std::abort();
    if (nlohmann::json::parse(body, nullptr, false).is_discarded()) std::abort();
    out.remove_prefix(4 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::lsp::StringInput in(std::string(reinterpret_cast<const char*>(data), size));
  qel::lsp::StringOutput out;
  const int status = qel::lsp::Server(in, out).Start();
  if (status != 0 && status != 1) std::abort();
  checkFrames(out.text);
  return 0;
}
