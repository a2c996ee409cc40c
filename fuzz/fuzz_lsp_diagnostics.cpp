// Bytes as the text of a document an editor opens: handed to the language
// server's methods as a didOpen, the store must keep the text as sent, and
// every published diagnostic must mark a place inside the document. Lines
// are separated by line feeds and characters count bytes or UTF-16 code
// units, as the session settled: 0 <= line < number of lines, start <= end,
// and both ends within the line's length. The one mark past a line's end is
// a parse error at the end of the document, which the server puts one
// character wide just after the last character of its last line. Counting
// many positions at once must agree with counting each line's piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/handler.hpp"
#include "lsp/positions.hpp"
#include "lsp/protocol.hpp"

namespace {

using qel::lsp::Json;

constexpr std::string_view kUri = "file:///fuzz.qel";

[[noreturn]] void fail(const char* what, const Json& diagnostic) {
  std::fprintf(stderr, "%s: %s\n", what,
               diagnostic.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::abort();
}

using qel::lsp::PositionEncoding;

// The length of each line in characters.
std::vector<std::int64_t> lineLengths(std::string_view text, PositionEncoding encoding) {
  std::vector<std::int64_t> lengths;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lengths.push_back(qel::lsp::Characters(text.substr(start, nl - start), encoding));
  }
  lengths.push_back(qel::lsp::Characters(text.substr(start), encoding));
  return lengths;
}

// A ColumnCounter agrees with Characters at offsets spread over the text.
void checkCounter(std::string_view text) {
  qel::lsp::ColumnCounter counter(text, PositionEncoding::Utf16);
  const std::size_t step = text.size() / 64 + 1;
  for (std::size_t offset = 0; offset <= text.size(); offset += step) {
    const std::size_t nl = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
    const std::size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
    if (counter.Between(lineStart, offset) !=
        qel::lsp::Characters(text.substr(lineStart, offset - lineStart), PositionEncoding::Utf16)) {
      std::abort();
    }
  }
}

// A position's line and character, when both are integers.
bool read(const Json& position, std::int64_t& line, std::int64_t& character) {
  if (!position.is_object()) return false;
  const auto l = position.find("line"), c = position.find("character");
  if (l == position.end() || c == position.end() || !l->is_number_integer() ||
      !c->is_number_integer()) {
    return false;
  }
  line = l->get<std::int64_t>();
  character = c->get<std::int64_t>();
  return true;
}

void checkRange(const Json& diagnostic, const std::vector<std::int64_t>& lengths) {
  const auto range = diagnostic.find("range");
  if (range == diagnostic.end() || !range->is_object()) fail("no range", diagnostic);
  std::int64_t sl, sc, el, ec;
  if (!read(range->value("start", Json()), sl, sc) || !read(range->value("end", Json()), el, ec)) {
    fail("a range end is not a position", diagnostic);
  }
  const auto lines = static_cast<std::int64_t>(lengths.size());
  if (sl < 0 || sl >= lines || el < 0 || el >= lines)
    fail("a line outside the document", diagnostic);
  if (sc < 0 || ec < 0) fail("a negative character", diagnostic);
  if (sl > el || (sl == el && sc > ec)) fail("the range ends before it starts", diagnostic);
  const std::int64_t startLength = lengths[static_cast<std::size_t>(sl)];
  const std::int64_t endLength = lengths[static_cast<std::size_t>(el)];
  if (sc > startLength) fail("the start is past its line's end", diagnostic);
  const bool endOfDocument = sl == lines - 1 && sc == startLength && el == sl && ec == sc + 1;
  if (ec > endLength && !endOfDocument) fail("the end is past its line's end", diagnostic);
}

// Opens `text` in a session begun with an "initialize" of `initParams` (none
// when null), which settle the checks and the columns, and checks what is
// published.
void openAndCheck(const std::string& text, const Json& initParams, PositionEncoding encoding) {
  qel::lsp::Methods methods;
  if (!initParams.is_null()) {
    qel::lsp::Request init;
    init.method = "initialize";
    init.params = initParams;
    (void)methods.HandleMessage(init);
  }
  qel::lsp::Request open;
  open.method = "textDocument/didOpen";
  open.params = Json{{"textDocument", {{"uri", kUri}, {"version", 1}, {"text", text}}}};
  const qel::lsp::Reply reply = methods.HandleMessage(open);

  const qel::lsp::Document* stored = methods.Documents().Find(kUri);
  if (!stored || stored->text != text || stored->version != 1) std::abort();
  if (reply.result || reply.notifications.size() != 1) std::abort();
  const qel::lsp::Notification& published = reply.notifications[0];
  if (published.method != "textDocument/publishDiagnostics") std::abort();
  const Json params = published.Params();
  if (params.value("uri", Json()) != std::string(kUri)) std::abort();
  const auto diagnostics = params.find("diagnostics");
  if (diagnostics == params.end() || !diagnostics->is_array()) std::abort();
  const auto lengths = lineLengths(text, encoding);
  for (const Json& diagnostic : *diagnostics) checkRange(diagnostic, lengths);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json checks = {{"publishDiagnostics", Json::object()}};
  // The first parse error in bytes; the checker's findings in UTF-16 code
  // units, and in bytes asked for.
  openAndCheck(text, nullptr, PositionEncoding::Utf8);
  openAndCheck(text, Json{{"capabilities", {{"textDocument", checks}}}}, PositionEncoding::Utf16);
  openAndCheck(text,
               Json{{"capabilities",
                     {{"general", {{"positionEncodings", Json::array({"utf-8"})}}},
                      {"textDocument", checks}}}},
               PositionEncoding::Utf8);
  checkCounter(text);
  return 0;
}
