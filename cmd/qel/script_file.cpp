#include "cmd/qel/script_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qel::cmd {
namespace {

// Closes the descriptor when reading ends, however it ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> readFile(const std::string& path, std::string& error, FileKind kind) {
  auto fail = [&](std::string_view reason) {
    error = path + ": " + std::string(reason);
    return std::nullopt;
  };
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the type is only
  // trusted once the file is open (it may be replaced between a stat and an open).
  const int flags = O_RDONLY | O_CLOEXEC | (kind == FileKind::Regular ? O_NONBLOCK : 0);
  const Fd file{::open(path.c_str(), flags)};
  if (file.fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(std::strerror(errno));
  const bool regular = S_ISREG(st.st_mode);
  if (kind == FileKind::Regular && !regular) return fail("not a regular file");
  const std::string tooLarge =
      "larger than the limit of " + std::to_string(kMaxScriptBytes) + " bytes";
  if (regular && st.st_size > kMaxScriptBytes) return fail(tooLarge);
  std::string text;
  if (regular) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n > 0) {
      // Files that grow while read, and devices without end, stop here.
      if (static_cast<std::int64_t>(text.size()) + n > kMaxScriptBytes) return fail(tooLarge);
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return fail(std::strerror(errno));
    }
  }
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace qel::cmd
