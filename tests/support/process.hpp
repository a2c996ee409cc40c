// Runs a program as a child process, for end-to-end tests of the built binary.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qel::testing {

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number when killed by a signal
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  bool timedOut = false;
};

// Runs `args[0]` with `args`, feeding `input` on standard input and collecting
// both outputs. A child still running after `timeout` is killed.
ProcessResult runProcess(const std::vector<std::string>& args, const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The path of program `name` on the PATH or in the system's sbin folders
// (where Debian puts nginx and haproxy), or "" when it is not installed.
std::string findProgram(const std::string& name);

// Runs the built qel binary with the given arguments.
ProcessResult runQel(const std::vector<std::string>& args, const std::string& input = "");

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& name = "policy.qel");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace qel::testing
