// Reading a script file, and writing the command line's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::cmd {

// The whole file, or nullopt with `error` set to "<path>: <reason>".
std::optional<std::string> readFile(const std::string& path, std::string& error);

// Writes `text` and a line feed to standard output as they are (the text may
// hold any byte).
void printLine(std::string_view text);

}  // namespace qel::cmd
