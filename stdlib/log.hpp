// The process logger: one line to standard error per call, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Safe from any thread; each
// line is one write, so lines never mix.
#pragma once

#include <string_view>

namespace qel::stdlib {

void LogLine(std::string_view message);

}  // namespace qel::stdlib
