// What a running server asks of a policy before it takes it at a reload,
// beyond its loading: shared by `qel run` and by `qel check --reload`, which
// the service manager runs before it asks for a reload, so that the two
// never disagree.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/policy.hpp"

namespace qel::cmd {

// Why a server would refuse `next` at a reload, or nothing when it takes it.
std::optional<std::string_view> ReloadRefusal(const runtime::Policy& next);

}  // namespace qel::cmd
