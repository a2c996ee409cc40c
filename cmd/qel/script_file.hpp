// Reading a script file, and writing the command line's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::cmd {

// The whole file, or nullopt with `error` set to "<path>: <reason>".
std::optional<std::string> readFile(const std::string& path, std::string& error);

// Writes `text` to standard output as it is (it may hold any byte).
void print(std::string_view text);

}  // namespace qel::cmd
