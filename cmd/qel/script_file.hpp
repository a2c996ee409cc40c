// Reading a script file, and writing the command line's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cmd {

// No script is read past this size: a bigger one is refused with an error.
inline constexpr std::int64_t kMaxScriptBytes = 256ll << 20;

enum class FileKind {
  Any,      // whatever can be read: a pipe or a terminal as well as a file
  Regular,  // a regular file only, opened without blocking (a FIFO cannot stall the reader)
};

// The whole file, or nullopt with `error` set to "<path>: <reason>": it cannot
// be opened or read, it is not of `kind`, or it holds more than kMaxScriptBytes.
std::optional<std::string> readFile(const std::string& path, std::string& error,
                                    FileKind kind = FileKind::Any);

// Writes `text` and a line feed to standard output as they are (the text may
// hold any byte).
void printLine(std::string_view text);

}  // namespace qel::cmd
