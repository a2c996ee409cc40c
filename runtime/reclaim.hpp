// Reclaiming Lists that reference counting alone never frees: those that
// refer to each other, or to themselves, once nothing else does.
#pragma once

#include <vector>

#include "runtime/globals.hpp"
#include "stdlib/collections.hpp"
#include "stdlib/object.hpp"

namespace qel::runtime {

// For the Lists a run made, once its stack and locals are gone: empties each
// one that no reference from outside `created` reaches, directly or through
// other Lists of `created`, so that counting frees it, and leaves the others
// as they are; then empties `created`. A List that only these Lists reach is
// known to no other thread, so its count is exact when this looks at it.
void ReclaimRunLists(std::vector<stdlib::Ref<stdlib::List>>& created);

// For globals about to be dropped: empties every List reachable from them, so
// that cycles among those Lists do not outlive them. Only for globals that no
// run can reach any more.
void ReleaseGlobals(const GlobalsMap& globals);

}  // namespace qel::runtime
