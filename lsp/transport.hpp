// The language server's transport: framed JSON-RPC messages read one at a
// time from an input stream, decoded once into a Request for a Handler, and
// what the handler returns written back with respond and notify. Knows
// nothing about the methods themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/message.hpp"

namespace qel::lsp {

// Where messages come from: a byte stream.
class Input {
 public:
  virtual ~Input() = default;
  // Up to `n` bytes into `buf`: the count read, 0 at the end of input, or -1
  // with `error` set to the reason. Waits until at least one byte is there.
  virtual std::ptrdiff_t Read(char* buf, std::size_t n, std::string& error) = 0;
  // True when the last error cannot clear by reading again (a closed
  // descriptor, a directory): the server then ends instead of retrying.
  virtual bool LastErrorPermanent() const { return false; }
};

// Where messages go: each Write is one whole framed message.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// A file descriptor (standard input or output), unbuffered.
class FdInput final : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  std::ptrdiff_t Read(char* buf, std::size_t n, std::string& error) override;
  bool LastErrorPermanent() const override { return permanent_; }

 private:
  int fd_;
  bool permanent_ = false;
};

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;  // one write call, retried only for the rest

 private:
  int fd_;
};

// In memory, for tests and fuzzing.
class StringInput final : public Input {
 public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  std::ptrdiff_t Read(char* buf, std::size_t n, std::string& error) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringOutput final : public Output {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Bodies longer than this are read and thrown away in pieces, never held.
inline constexpr std::int64_t kMaxBody = 64ll << 20;
// A header (its lines up to the empty one) longer than this is thrown away
// whole, never held: no body is read for it.
inline constexpr std::size_t kMaxHeader = 64 << 10;

class Transport {
 public:
  // Reads `in` through a 4096-byte buffer and writes `out`; both must outlive it.
  Transport(Input& in, Output& out) : in_(in), out_(out) {}

  // Reads, decodes and hands messages to `handler` one after another until
  // the input ends or a reply ends serving, writing each reply before reading
  // on. Malformed messages and those without a text "method" are dropped
  // without a word; read errors other than the end are logged to standard
  // error, and reading goes on after a pause unless the error is permanent.
  // Returns the status serving ends with: 0 when the input ended, 1 when a
  // permanent error ended reading, else the reply's exitStatus.
  int Run(Handler& handler);

 private:
  enum class LineEnd { Line, Eof, Error };
  struct HeaderLine;

  bool fill(std::string& error);  // refills the buffer; false at the end or on error
  // Reads one line (through its line feed), feeding each byte to `scan`;
  // memory use does not depend on the line's length.
  LineEnd readLine(HeaderLine& scan, std::string& error);
  // Reads a header: its lines up to an empty one, skipping empty lines before
  // it. Sets `length` to its last Content-Length field's, 0 without one or
  // when the header is longer than kMaxHeader. Line when a header was read;
  // at an error, what was read of it is lost. Memory use does not depend on
  // the header's length.
  LineEnd readHeader(std::int64_t& length, std::string& error);
  // Reads `n` bytes, appending them to `body` or, when it is null, discarding
  // them; false if the input ends or fails first.
  bool readBody(std::int64_t n, std::string* body);
  // Writes what `handler` gives for `message`, an object with a text
  // "method"; returns the reply's exitStatus.
  std::optional<int> dispatch(Handler& handler, Json& message, const std::string& method);

  Input& in_;
  Output& out_;
  char buf_[4096];
  std::size_t start_ = 0, end_ = 0;
};

// Writes a response {"id", "jsonrpc": "2.0", "result"}; nothing when `id` is
// absent (null or missing).
void respond(Output& out, const Json* id, const Json& result);
// Writes an error response {"error": {"code", "message"}, "id", "jsonrpc":
// "2.0"}; nothing when `id` is absent (null or missing).
void respondError(Output& out, const Json* id, const ResponseError& error);
// Writes a notification {"jsonrpc": "2.0", "method", "params"}.
void notify(Output& out, const Notification& notification);

// Frames a JSON text: "Content-Length: N\r\n\r\n" and the text.
std::string Frame(const std::string& json);

}  // namespace qel::lsp
