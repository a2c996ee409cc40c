/*
 * Turns the written values of directives into the fields of a Values, and advises on values that
 * can be read but will not work as hoped. Read is the way in: it strips quotes where the
 * directive's row asks for it, then calls the row's reader. A reader stores its result only once
 * the text has passed its checks, so a Fault leaves the Values as it was. The advice functions
 * change nothing and look at a Values the readers have already filled. Defaults sends the table's
 * default texts through those same readers.
 */
#include "directives/directives.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "sets/endpoint.hpp"
#include "sets/read.hpp"
#include "stdlib/escape.hpp"

namespace qel::directives {

namespace {

// A value without the quotes around it, if it has them.
std::string_view unquoted(std::string_view value) {
  // The size check comes first so that a lone quote, which is both front and back, is not taken
  // for a pair. Only one matching pair comes off, and mismatched quotes stay part of the value.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// A value for a message: in single quotes, cut after 64 bytes (whoever
// prints it escapes its control characters).
std::string quoted(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  return "'" + std::string(text.substr(0, kLongest)) + (text.size() > kLongest ? "...'" : "'");
}

// The duration `text` writes: seconds ("5", "0.5"), or a number and a unit
// ("250ms", "5s", "10m", "1h"), decimals allowed, cut to whole
// milliseconds; nothing when it is not one. A number too large for any
// timeout is held at a value past every limit rather than overflowing.
std::optional<std::chrono::milliseconds> readDuration(std::string_view text) {
  constexpr std::uint64_t kWholeCap = 1'000'000'000;  // past every limit, in any unit
  constexpr std::uint64_t kFractionScale = 1'000'000'000;
  std::size_t i = 0;
  const auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  if (!digit()) return std::nullopt;
  std::uint64_t whole = 0;
  // Clamping at each digit keeps whole * 10 + 9 far below the 64-bit limit however many digits
  // follow, while the loop still consumes them so that the unit is found after the last one.
  for (; digit(); ++i)
    whole = std::min(kWholeCap, whole * 10 + static_cast<unsigned>(text[i] - '0'));
  // The fraction as billionths; digits past the ninth are below a
  // millisecond in every unit, so they are read and dropped.
  std::uint64_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A point needs a digit on both sides: "5." is refused here, and ".5" by the first check
    // above.
    if (!digit()) return std::nullopt;
    std::uint64_t scale = kFractionScale;
    for (; digit(); ++i) {
      // For "0.25" the scale goes to 100,000,000 and adds 200,000,000, then to 10,000,000 and adds
      // 50,000,000, which makes 250,000,000 billionths. It reaches 1 at the ninth digit, and later
      // ones add nothing.
      if (scale > 1) {
        scale /= 10;
        fraction += scale * static_cast<unsigned>(text[i] - '0');
      }
    }
  }
  const std::string_view unit = text.substr(i);
  std::uint64_t unitMs = 0;
  if (unit.empty() || unit == "s") {
    unitMs = 1000;
  } else if (unit == "ms") {
    unitMs = 1;
  } else if (unit == "m") {
    unitMs = 60'000;
  } else if (unit == "h") {
    unitMs = 3'600'000;
  } else {
    return std::nullopt;
  }
  // "1.5m" gives 1 * 60,000 + 500,000,000 * 60,000 / 1,000,000,000 = 90,000 ms. Multiplying before
  // dividing keeps the fraction from being cut to zero. The largest product, the capped whole in
  // hours, is 3.6e15 and fits easily.
  return std::chrono::milliseconds(whole * unitMs + fraction * unitMs / kFractionScale);
}

// A timeout of at most `most` (written `mostText`) read into `into`.
std::optional<Fault> readTimeout(std::string_view text, std::chrono::milliseconds most,
                                 std::string_view mostText, std::chrono::milliseconds& into) {
  const auto duration = readDuration(text);
  if (!duration) {
    return Fault{Fault::Kind::Unreadable,
                 quoted(text) +
                     " is not a duration: write seconds, such as 5 or 0.5, or a number and a "
                     "unit, quoted, such as '250ms', '5s', '10m' or '1h'"};
  }
  // Both ends are allowed: with a limit of 1h, "60m" passes and "61m" does not. The test is on the
  // cut value, so "0.4ms" has become 0 and is refused along with a plain 0.
  if (duration->count() < 1 || *duration > most) {
    return Fault{
        Fault::Kind::Unreadable,
        quoted(text) + " is out of range: a timeout is from 1ms to " + std::string(mostText)};
  }
  into = *duration;
  return std::nullopt;
}

}  // namespace

std::optional<Fault> ReadListen(std::string_view text, Values& into) {
  // Kept as written: a service name is looked up when it is bound. A quoted
  // value with a colon names addresses and ports; one without is kept,
  // quotes and all, as it always was (and then cannot be bound).
  std::vector<sets::Endpoint> binds;
  // A shorter `inner` is the sign that a pair of quotes came off, so this reader must be given the
  // value with its quotes still on. With them stripped beforehand, the addresses would go unread
  // and `binds` would stay empty.
  if (const std::string_view inner = unquoted(text);
      inner.size() != text.size() && inner.find(':') != std::string_view::npos) {
    auto endpoints = sets::ReadEndpoints(inner);
    if (!endpoints.ok()) return Fault{Fault::Kind::Unreadable, std::move(endpoints.error())};
    binds = std::move(endpoints.value());
  }
  // Both fields are set together, so reading a plain port after a list of addresses also empties
  // the old `binds`.
  into.port = text;
  into.binds = std::move(binds);
  return std::nullopt;
}

std::optional<Fault> ReadType(std::string_view text, Values& into) {
  into.type = text;
  return std::nullopt;
}

std::optional<Fault> ReadProxy(std::string_view text, Values& into) {
  auto set = sets::ReadSetLiteral(text);
  if (!set.ok()) return Fault{Fault::Kind::MalformedSet, std::move(set.error().message)};
  // A set literal may also hold ports, as a bare number does, so the kind is checked before
  // std::get, which would throw on the other alternative.
  if (!std::holds_alternative<sets::AddressSet>(set.value())) {
    return Fault{Fault::Kind::PortSet, "it takes the balancers' addresses and prefixes"};
  }
  into.proxy =
      std::make_shared<const sets::AddressSet>(std::move(std::get<sets::AddressSet>(set.value())));
  return std::nullopt;
}

std::optional<Fault> ReadReusePort(std::string_view text, Values& into) {
  if (text != "on" && text != "off") return Fault{Fault::Kind::NotOneOf, "is not on or off"};
  // The check above lets through just two exact spellings, so anything other than "on" is "off"
  // here. The log and default readers choose their value in the same way.
  into.reusePort = text == "on";
  return std::nullopt;
}

std::optional<Fault> ReadLog(std::string_view text, Values& into) {
  if (text != "console" && text != "json") {
    return Fault{Fault::Kind::NotOneOf, "is not console or json"};
  }
  into.log = text == "json" ? LogForm::Json : LogForm::Console;
  return std::nullopt;
}

std::optional<Fault> ReadMetrics(std::string_view text, Values& into) {
  auto endpoint = sets::ReadEndpoint(text);
  if (!endpoint.ok()) return Fault{Fault::Kind::Unreadable, std::move(endpoint.error())};
  into.metrics = endpoint.value();
  return std::nullopt;
}

std::optional<Fault> ReadUpstream(std::string_view text, Values& into) {
  auto upstream = sets::ReadHostPorts(text);
  if (!upstream.ok()) return Fault{Fault::Kind::Unreadable, std::move(upstream.error())};
  into.upstream = std::move(upstream.value());
  return std::nullopt;
}

std::optional<Fault> ReadUpstreamProxy(std::string_view text, Values& into) {
  if (text == "v1") {
    into.upstreamProxy = UpstreamHeader::V1;
  } else if (text == "v2") {
    into.upstreamProxy = UpstreamHeader::V2;
  } else if (text == "off") {
    into.upstreamProxy = UpstreamHeader::Off;
  } else {
    return Fault{Fault::Kind::NotOneOf, "is not v1, v2 or off"};
  }
  return std::nullopt;
}

// A connect that takes longer than an hour is not coming; a relayed
// connection silent for a day, or a stop waiting a day, is a mistake.
std::optional<Fault> ReadConnectTimeout(std::string_view text, Values& into) {
  return readTimeout(text, std::chrono::hours(1), "1h", into.connectTimeout);
}

std::optional<Fault> ReadIdleTimeout(std::string_view text, Values& into) {
  return readTimeout(text, std::chrono::hours(24), "24h", into.idleTimeout);
}

std::optional<Fault> ReadDrainTimeout(std::string_view text, Values& into) {
  return readTimeout(text, std::chrono::hours(24), "24h", into.drainTimeout);
}

std::optional<Fault> ReadMaxConnections(std::string_view text, Values& into) {
  constexpr std::size_t kMost = 10'000'000;
  std::size_t value = 0;
  // from_chars takes no leading space or sign for an unsigned type and stops at the first
  // non-digit. Comparing `end` with the end of the text is what refuses "12x", and a number too
  // large for size_t comes back as an error in `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMost) {
    return Fault{Fault::Kind::Unreadable,
                 quoted(text) +
                     " is not a number of connections from 1 to 10000000 (without "
                     "@max_connections, the process's descriptor limit sets it)"};
  }
  into.maxConnections = value;
  return std::nullopt;
}

std::optional<Fault> ReadDefault(std::string_view text, Values& into) {
  if (text != "accept" && text != "drop")
    return Fault{Fault::Kind::NotOneOf, "is not accept or drop"};
  into.byDefault = text == "drop" ? Decision::Drop : Decision::Accept;
  return std::nullopt;
}

// Tells quoted values, plain digits and words apart, in that order. The flag in the Advice is true
// where the message says the value cannot be listened on, and false where it works but may
// surprise. `read` must come from reading this same value, since a filled `binds` is how a quoted
// list of addresses is told from a quoted port.
std::optional<Advice> AdviseListen(std::string_view written, const Values& read) {
  constexpr std::string_view kPortZero =
      "port 0 lets the system pick a different free port at every start; give the port peers "
      "will connect to (1 to 65535)";
  const std::string_view value = written;
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
    if (!read.binds.empty()) {
      // One zero port among several addresses is enough for the advice.
      const bool zero = std::any_of(read.binds.begin(), read.binds.end(),
                                    [](const sets::Endpoint& e) { return e.port == 0; });
      if (zero) return Advice{false, std::string(kPortZero)};
      return std::nullopt;
    }
    return Advice{true,
                  "a quoted port keeps its quotes and cannot be listened on: write the number "
                  "alone, such as `@listen 9000`, or addresses and ports, such as `@listen "
                  "'127.0.0.1:9000'`"};
  }
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The digits were checked above, so what can still fail is size: 65536 is caught by the
    // comparison, and a number too long for unsigned long by `ec`.
    if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
      return Advice{true, stdlib::Quoted(value) +
                              " is not a port: `qel run` will not start; a port is 1 to 65535"};
    }
    if (port == 0) return Advice{false, std::string(kPortZero)};
    return std::nullopt;
  }
  // A word is looked up as a service name, as `qel run` will.
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(value);
  // The answer depends on the service list of the machine this runs on. Only whether the name
  // resolves matters, so the result is freed at once.
  if (getaddrinfo(nullptr, name.c_str(), &hints, &found) == 0) {
    freeaddrinfo(found);
    return Advice{false, stdlib::Quoted(value) +
                             " is not a number: it is listened on as the port the system's "
                             "service list gives it; write the port number"};
  }
  return Advice{true, stdlib::Quoted(value) +
                          " is not a port: `qel run` will not start; a port is 1 to 65535"};
}

std::optional<Advice> AdviseMetrics(std::string_view, const Values& read) {
  if (!read.metrics || read.metrics->port != 0) return std::nullopt;
  return Advice{false,
                "port 0 lets the system pick a different free port at every start, so a scraper "
                "cannot be told where to look; give a port (1 to 65535)"};
}

// Shared by the directives that matter only for relayed connections; the id serves to name the
// directive in the message. It depends on `upstream`, so it must run after the whole set of
// directives is read, or an @upstream written later would be missed.
template <Id id>
std::optional<Advice> AdviseRelayed(std::string_view, const Values& read) {
  if (!read.upstream.empty()) return std::nullopt;
  return Advice{false, std::string(Row(id).key) +
                           " has no effect without @upstream: it applies to connections "
                           "relayed to a service"};
}
// The template's body is in this source file, so these lines provide the code that other files
// link to. Using the advice for another id there needs a line here too.
template std::optional<Advice> AdviseRelayed<Id::UpstreamProxy>(std::string_view, const Values&);
template std::optional<Advice> AdviseRelayed<Id::ConnectTimeout>(std::string_view, const Values&);
template std::optional<Advice> AdviseRelayed<Id::IdleTimeout>(std::string_view, const Values&);
template std::optional<Advice> AdviseRelayed<Id::DrainTimeout>(std::string_view, const Values&);
template std::optional<Advice> AdviseRelayed<Id::MaxConnections>(std::string_view, const Values&);

std::optional<Fault> Read(const DirectiveInfo& d, std::string_view written, Values& into) {
  return d.read(d.unquoted ? unquoted(written) : written, into);
}

Values Defaults() {
  Values values;
  for (const DirectiveInfo& d : kDirectives) {
    // "none" stands for no default and goes to no reader, leaving the field as Values initializes
    // it. The result is dropped, so a default text in the table must be one that its own reader
    // accepts.
    if (d.defaultValue != "none") (void)Read(d, d.defaultValue, values);
  }
  return values;
}

}  // namespace qel::directives
