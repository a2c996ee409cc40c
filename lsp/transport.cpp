// Framing, the read loop, and writing replies.
#include "lsp/transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lsp/json_reader.hpp"
#include "lsp/json_writer.hpp"
#include "stdlib/log.hpp"

namespace qel::lsp {

// ---------------------------------------------------------------------------
// Streams

std::ptrdiff_t FdInput::Read(char* buf, std::size_t n, std::string& error) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // Reading again cannot mend these: the descriptor is closed or invalid,
    // names a directory or a device that is gone, or the terminal hung up.
    const int err = errno;
    permanent_ = err == EBADF || err == EISDIR || err == EINVAL || err == EFAULT || err == ENXIO ||
                 err == ENODEV || err == EIO;
    error = std::strerror(err);
    return -1;
  }
}

void FdOutput::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;  // the client has gone; nothing is reported
    }
  }
}

std::ptrdiff_t StringInput::Read(char* buf, std::size_t n, std::string&) {
  const std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<std::ptrdiff_t>(k);
}

// ---------------------------------------------------------------------------
// Header

// Scans a header line byte by byte. A Content-Length field is the name
// "Content-Length:" in any case, one or more blanks, an optionally signed
// decimal integer that fits in 64 bits; the number counts as soon as it has
// been read, whatever follows. A Content-Length field without such a number
// gives 0. Any other line is a field that is skipped.
struct Transport::HeaderLine {
  static constexpr std::string_view kName = "content-length:";
  enum State { Name, FirstBlank, Blanks, Sign, Digits, Done, Fail };

  State state = Name;
  std::size_t matched = 0;
  bool negative = false;
  std::uint64_t value = 0;
  std::size_t bytes = 0;
  char first = 0;

  void feed(char c) {
    if (bytes++ == 0) first = c;
    const bool digit = c >= '0' && c <= '9';
    const bool blank = c == ' ' || c == '\t';
    switch (state) {
      case Name:
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kName[matched]) {
          state = Fail;
        } else if (++matched == kName.size()) {
          state = FirstBlank;
        }
        break;
      case FirstBlank:
        state = blank ? Blanks : Fail;
        break;
      case Blanks:
        if (blank) break;
        if (c == '+' || c == '-') {
          negative = c == '-';
          state = Sign;
        } else if (digit) {
          state = Digits;
          value = static_cast<std::uint64_t>(c - '0');
        } else {
          state = Fail;
        }
        break;
      case Sign:
        if (digit) {
          state = Digits;
          value = static_cast<std::uint64_t>(c - '0');
        } else {
          state = Fail;
        }
        break;
      case Digits:
        if (!digit) {
          state = Done;
        } else {
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
          // Past what a signed 64-bit number holds: not a usable length.
          if (value > (negative ? (1ull << 63) : (1ull << 63) - 1)) state = Fail;
        }
        break;
      case Done:
      case Fail:
        break;
    }
  }

  // "\r\n" or "\n": the end of a header, or nothing at all before one.
  bool empty() const { return bytes == 1 || (bytes == 2 && first == '\r'); }

  bool contentLength() const { return matched == kName.size(); }

  std::int64_t length() const {
    if (state != Digits && state != Done) return 0;
    if (negative) return value == (1ull << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
  }
};

// ---------------------------------------------------------------------------
// Reading

bool Transport::fill(std::string& error) {
  const std::ptrdiff_t n = in_.Read(buf_, sizeof buf_, error);
  if (n <= 0) return false;
  start_ = 0;
  end_ = static_cast<std::size_t>(n);
  return true;
}

Transport::LineEnd Transport::readLine(HeaderLine& scan, std::string& error) {
  for (;;) {
    if (start_ == end_) {
      error.clear();
      if (!fill(error)) return error.empty() ? LineEnd::Eof : LineEnd::Error;
    }
    const char* begin = buf_ + start_;
    const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    const char* stop = nl ? nl + 1 : buf_ + end_;
    for (const char* p = begin; p < stop; ++p) scan.feed(*p);
    start_ = static_cast<std::size_t>(stop - buf_);
    if (nl) return LineEnd::Line;
  }
}

bool Transport::readBody(std::int64_t n, std::string* body) {
  std::string error;
  while (n > 0) {
    if (start_ == end_ && !fill(error)) return false;
    const std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), end_ - start_);
    if (body) body->append(buf_ + start_, take);
    start_ += take;
    n -= static_cast<std::int64_t>(take);
  }
  return true;
}

Transport::LineEnd Transport::readHeader(std::int64_t& length, std::string& error) {
  length = 0;
  std::size_t bytes = 0;
  for (bool begun = false;;) {
    HeaderLine line;
    const LineEnd end = readLine(line, error);
    if (end != LineEnd::Line) return end;
    if (line.empty()) {
      if (!begun) continue;  // blank lines between messages
      break;
    }
    begun = true;
    bytes += line.bytes;
    if (line.contentLength()) length = line.length();
  }
  // Too long to be a header: thrown away whole, and the stream is back in
  // step after the empty line that ended it.
  if (bytes > kMaxHeader) length = 0;
  return LineEnd::Line;
}

int Transport::Run(Handler& handler) {
  using namespace std::chrono_literals;
  auto backoff = 0ms;
  std::string error;
  for (;;) {
    std::int64_t length = 0;
    const LineEnd end = readHeader(length, error);
    if (end == LineEnd::Eof) return 0;
    if (end == LineEnd::Error) {
      stdlib::LogLine("Error reading header: " + error, stdlib::Priority::Error);
      if (in_.LastErrorPermanent()) return 1;
      // An error that does not clear would otherwise spin: wait a little
      // longer before each retry, up to a second.
      backoff = std::clamp(backoff * 2, 10ms, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = 0ms;

    if (length > kMaxBody) {
      readBody(length, nullptr);  // too large to hold: skip it, staying in step
      continue;
    }
    Json message;
    {
      // Freed once decoded: a document is then not held twice while handled.
      std::string body;
      if (length > 0) {
        body.reserve(static_cast<std::size_t>(length) + kJsonPadding);
        if (!readBody(length, &body)) continue;  // cut short: cannot decode
      }
      message = DecodeJson(body);
    }
    if (!message.is_object()) continue;
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) continue;
    if (const auto status = dispatch(handler, message, method->get_ref<const std::string&>())) {
      return *status;
    }
  }
}

std::optional<int> Transport::dispatch(Handler& handler, Json& message, const std::string& method) {
  Request request;
  request.method = method;
  const auto id = message.find("id");
  if (id != message.end()) request.id = &*id;
  const auto params = message.find("params");
  if (params != message.end()) request.params = std::move(*params);
  const Reply reply = handler.HandleMessage(request);
  if (reply.error) {
    respondError(out_, request.id, *reply.error);
  } else if (reply.result) {
    respond(out_, request.id, *reply.result);
  }
  for (const Notification& n : reply.notifications) notify(out_, n);
  return reply.exitStatus;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The id as a response writes it: numbers in a request are double-precision
// values, and the id is echoed as one.
std::string encodeId(const Json& id) {
  return id.is_number() ? EncodeJson(Json(id.get<double>())) : EncodeJson(id);
}

}  // namespace

std::string Frame(const std::string& json) {
  std::string framed = "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n";
  framed += json;
  return framed;
}

void respond(Output& out, const Json* id, const Json& result) {
  if (!id || id->is_null()) return;
  // Written member by member, in key order, so the id (which a client may
  // make arbitrarily deep) is never copied: copying nests as deep as it does.
  std::string json = "{\"id\":";
  json += encodeId(*id);
  json += ",\"jsonrpc\":\"2.0\",\"result\":";
  json += EncodeJson(result);
  json += '}';
  out.Write(Frame(json));
}

void respondError(Output& out, const Json* id, const ResponseError& error) {
  if (!id || id->is_null()) return;
  // In key order, like a response.
  std::string json = "{\"error\":";
  json += EncodeJson(Json{{"code", error.code}, {"message", error.message}});
  json += ",\"id\":";
  json += encodeId(*id);
  json += ",\"jsonrpc\":\"2.0\"}";
  out.Write(Frame(json));
}

void notify(Output& out, const Notification& notification) {
  // Written member by member, in key order, like a response: the params (a
  // document's diagnostics may be thousands) are not copied.
  std::string json = "{\"jsonrpc\":\"2.0\",\"method\":";
  AppendJsonString(json, notification.method);
  json += ",\"params\":";
  json += notification.encodedParams.empty() ? EncodeJson(notification.params)
                                             : notification.encodedParams;
  json += '}';
  out.Write(Frame(json));
}

}  // namespace qel::lsp
