#include "stdlib/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

namespace qel::stdlib {
namespace {

// Whether `fd` is the stream the journal reads: $JOURNAL_STREAM is its
// device and inode numbers, "DEV:INO" in decimal.
bool isJournal(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named) return false;
  const std::string_view text(named);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const char* end = text.data() + text.size();
  if (std::from_chars(text.data(), text.data() + colon, dev).ptr != text.data() + colon ||
      std::from_chars(text.data() + colon + 1, end, ino).ptr != end) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;  // the stream is gone: nothing better to do
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string JournalPrefix(int fd, Priority priority) {
  // Standard output and error are what they are for the life of the process.
  static const bool out = isJournal(STDOUT_FILENO);
  static const bool err = isJournal(STDERR_FILENO);
  const bool journal = fd == STDOUT_FILENO ? out : fd == STDERR_FILENO ? err : isJournal(fd);
  if (!journal) return {};
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

void LogLine(std::string_view message, Priority priority) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = JournalPrefix(STDERR_FILENO, priority);
  line.append(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(STDERR_FILENO, line);
}

void ErrorLine(std::string_view text, Priority priority) {
  std::string line = JournalPrefix(STDERR_FILENO, priority);
  line.append(text);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace qel::stdlib
