// Hover: nothing to show yet, anywhere.
#include "lsp/handler.hpp"

namespace qel::lsp {

Json ProvideHover() { return nullptr; }

}  // namespace qel::lsp
