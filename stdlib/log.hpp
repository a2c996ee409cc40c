// The process logger: one line to standard error per call, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Safe from any thread; each
// line is one write, so lines never mix.
//
// When standard error is a stream the systemd journal reads (the service
// manager names it in $JOURNAL_STREAM), each line starts with its priority
// as the journal reads it ("<3>" for an error), so `journalctl -p err` shows
// the errors; the journal takes the prefix off. Elsewhere lines are as they
// always were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::stdlib {

// The syslog priorities the logger gives lines.
enum class Priority : std::uint8_t { Error = 3, Warning = 4, Notice = 5, Info = 6 };

void LogLine(std::string_view message, Priority priority = Priority::Info);

// Writes `line` and a line feed to standard error in one write, unstamped,
// with the priority prefix when standard error is the journal.
void ErrorLine(std::string_view line, Priority priority = Priority::Error);

// "<N>" when descriptor `fd` is the stream $JOURNAL_STREAM names, else "".
std::string JournalPrefix(int fd, Priority priority);

}  // namespace qel::stdlib
