// The document store: a map from uri to the last text received.
#include "lsp/documents.hpp"

#include <utility>

namespace qel::lsp {

const Document& DocumentStore::Open(std::string_view uri, std::optional<std::int64_t> version,
                                    std::string text) {
  auto it = documents_.find(uri);
  if (it == documents_.end()) it = documents_.emplace(std::string(uri), Document{}).first;
  // Assigned in place: the old text is freed before anything else is made.
  it->second.text = std::move(text);
  it->second.version = version;
  return it->second;
}

const Document& DocumentStore::Change(std::string_view uri, std::optional<std::int64_t> version,
                                      std::string text) {
  return Open(uri, version, std::move(text));
}

bool DocumentStore::Close(std::string_view uri) {
  const auto it = documents_.find(uri);
  if (it == documents_.end()) return false;
  documents_.erase(it);
  return true;
}

const Document* DocumentStore::Find(std::string_view uri) const {
  const auto it = documents_.find(uri);
  return it == documents_.end() ? nullptr : &it->second;
}

}  // namespace qel::lsp
