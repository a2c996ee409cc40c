// Entry point of the qel executable: picks the command named on the command
// line. Everything after the file path is ignored.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"

namespace {

// A descriptor 0, 1 or 2 that the parent left closed would be handed to the
// first file or socket we open: the listening socket would become standard
// input, and peers would receive what is meant for standard output. Each
// closed one is opened onto /dev/null before anything else is opened.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (opened != fd) _exit(1);                    // cannot happen; never serve like this
  }
}

// An option a command takes, and where to note that it was given.
struct Option {
  std::string_view name;
  bool* given;
};

// The file of `qel check [--strict] [--reload] FILE` or `qel fmt [--check]
// FILE`, the options before or after it (each noted when given); null for
// any other command line, which gets the command's usage line.
const char* fileWithOptions(int argc, char** argv, std::initializer_list<Option> options) {
  const char* path = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto option = std::find_if(options.begin(), options.end(),
                                     [&](const Option& o) { return o.name == arg; });
    if (option != options.end()) {
      *option->given = true;
    } else if (!path && !(arg.size() > 1 && arg[0] == '-')) {
      path = argv[i];
    } else {
      return nullptr;
    }
  }
  return path;
}

int usage(std::string_view line) {
  std::fprintf(stderr, "%s\n", std::string(line).c_str());
  return 2;
}

int checkCommand(int argc, char** argv) {
  bool strict = false, reload = false;
  const char* path = fileWithOptions(argc, argv, {{"--strict", &strict}, {"--reload", &reload}});
  if (!path) return usage(qel::cmd::messages::kCheckUsage);
  return qel::cmd::check(path, strict, reload);
}

int fmtCommand(int argc, char** argv) {
  bool check = false;
  const char* path = fileWithOptions(argc, argv, {{"--check", &check}});
  if (!path) return usage(qel::cmd::messages::kFmtUsage);
  return qel::cmd::fmt(path, check);
}

int selectCommand(int argc, char** argv, const sigset_t& unblocked) {
  using namespace qel::cmd;
  // Only `run` steers itself by signals; every other command takes them as usual.
  if (argc < 2 || std::string_view(argv[1]) != "run") {
    pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
  }
  if (argc < 2) {
    printLine(messages::kUsage);
    return 1;
  }
  const std::string command = argv[1];
  // Like a command word, and so anything after them is ignored.
  if (command == "--version") {
    printLine(messages::Version());
    return 0;
  }
  if (command == "--help") {
    printLine(messages::kHelp);
    return 0;
  }
  if (command == "lsp") return lsp();
  if (command == "check") return checkCommand(argc, argv);
  if (command == "fmt") return fmtCommand(argc, argv);
  // The file is required before the command word is checked, so an unknown
  // word without a file gets this message.
  if (argc < 3) {
    printLine(messages::kMissingFile);
    return 1;
  }
  const std::string path = argv[2];
  if (command == "run") return run(path);
  if (command == "compile") return compileToFile(path);
  if (command == "exec") return execFile(path);
  if (command == "disasm") return disasm(path);
  printLine(messages::UnknownCommand(command));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // Blocked first thing, so that a signal sent while `run` is still starting
  // waits for the server to act on it instead of ending the process.
  sigset_t steering, unblocked;
  qel::cmd::ServerSignals(steering);
  pthread_sigmask(SIG_BLOCK, &steering, &unblocked);
  // A failure no command reports itself, such as running out of memory on a
  // huge script, still ends with one line and status 1, never a crash.
  // The language server's standard output is its protocol channel: its last
  // words go to standard error instead.
  const bool toStderr = argc >= 2 && std::string_view(argv[1]) == "lsp";
  auto fatal = [&](std::string_view line) {
    if (!toStderr) return qel::cmd::printLine(line);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  try {
    return selectCommand(argc, argv, unblocked);
  } catch (const std::bad_alloc&) {
    fatal(qel::cmd::messages::kOutOfMemory);
  } catch (const std::exception& e) {
    fatal(qel::cmd::messages::FatalError(e.what()));
  }
  return 1;
}
