// Hover: nothing to show yet, anywhere.
#include "lsp/handler.hpp"

namespace qel::lsp {

Json ProvideHover(const std::optional<DocumentPlace>&) { return nullptr; }

}  // namespace qel::lsp
