#include "stdlib/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace qel::stdlib {

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;  // standard error gone: nothing better to do
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace qel::stdlib
