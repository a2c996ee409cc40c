// Formatting: the whole document replaced by its formatted text (format/),
// for a client that declared formatting.
#include <algorithm>
#include <utility>

#include "format/format.hpp"
#include "lsp/features.hpp"
#include "lsp/providers.hpp"

namespace qel::lsp {

Json FormatDocument(const Document& document, PositionEncoding encoding) {
  format::FormatResult formatted = format::Format(document.text);
  if (!formatted.ok()) return nullptr;  // the diagnostics already show why
  if (formatted.value() == document.text) return Json::array();
  const std::string_view text = document.text;
  // The end of the text: its last line, and the characters on it.
  const std::size_t lastLine =
      text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
  const Place end{static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')),
                  Characters(text.substr(lastLine), encoding)};
  Json edit = {{"range", {{"start", PositionJson(Place{})}, {"end", PositionJson(end)}}},
               {"newText", std::move(formatted.value())}};
  return Json::array({std::move(edit)});
}

}  // namespace qel::lsp
