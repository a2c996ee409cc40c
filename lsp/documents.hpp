// The documents an editor has open, by uri: the text the server last received
// for each, which every feature that looks at a document reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::lsp {

struct Document {
  std::string text;
  std::optional<std::int64_t> version;  // as the editor numbered it; absent when it gave none
};

// Not thread-safe: the server's methods use it from the transport's thread.
class DocumentStore {
 public:
  // Holds `text` under `uri`, replacing any document open there. Returns the
  // stored document: valid until `uri` is closed, its contents replaced by
  // the next Open or Change of `uri`.
  const Document& Open(std::string_view uri, std::optional<std::int64_t> version, std::string text);
  // Replaces the whole text of `uri`. A uri that is not open is opened: with
  // whole-text synchronisation a change carries the entire document, and the
  // editor expects its diagnostics all the same. Returns the stored document.
  const Document& Change(std::string_view uri, std::optional<std::int64_t> version,
                         std::string text);
  // Forgets `uri`; false when it was not open.
  bool Close(std::string_view uri);

  // The document open under `uri`, or nullptr.
  const Document* Find(std::string_view uri) const;
  std::size_t size() const { return documents_.size(); }

 private:
  std::map<std::string, Document, std::less<>> documents_;
};

}  // namespace qel::lsp
