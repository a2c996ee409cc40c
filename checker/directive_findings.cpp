// The findings on directives: keys that are not directives, and values
// `qel run` would not start with or would serve otherwise than meant.
#include "checker/walker.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "checker/suggest.hpp"
#include "parser/directives.hpp"
#include "sets/endpoint.hpp"
#include "sets/read.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

void Walker::directives(const ProgramNode& program) {
  std::vector<std::string_view> keys;
  for (const DirectiveInfo& d : kDirectives) keys.push_back(d.key);
  for (const DirectiveNode& d : program.Directives) {
    if (!FindDirective(d.Key)) {
      std::string m = quoted(d.Key) + " is not a directive, so it is ignored";
      if (std::string_view near = Nearest(d.Key, keys); !near.empty()) {
        m += "; did you mean " + quoted(near) + "?";
      } else {
        m += " (the directives are";
        for (std::string_view k : keys) m += " " + std::string(k);
        m += ")";
      }
      add(Severity::Warning, code::UnknownDirective, std::move(m), d.Key);
      continue;
    }
    if (d.Key == "@listen") listenValue(d.Value);
  }
  // Of @proxy, @reuseport, @log and @metrics only the last is read, as
  // `qel run` reads them.
  const DirectiveNode* proxy = nullptr;
  const DirectiveNode* reusePort = nullptr;
  const DirectiveNode* log = nullptr;
  const DirectiveNode* metrics = nullptr;
  for (const DirectiveNode& d : program.Directives) {
    if (d.Key == "@proxy") proxy = &d;
    if (d.Key == "@reuseport") reusePort = &d;
    if (d.Key == "@log") log = &d;
    if (d.Key == "@metrics") metrics = &d;
  }
  if (proxy) proxyValue(proxy->Value);
  if (reusePort && reusePort->Value != "on" && reusePort->Value != "off") {
    add(Severity::Error, code::ReusePortValue,
        quoted(reusePort->Value) + " is not on or off: `qel run` will not start", reusePort->Value);
  }
  if (log && log->Value != "console" && log->Value != "json") {
    add(Severity::Error, code::LogValue,
        quoted(log->Value) + " is not console or json: `qel run` will not start", log->Value);
  }
  if (metrics) metricsValue(metrics->Value);
}

void Walker::metricsValue(std::string_view value) {
  std::string_view text = value;
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  const auto endpoint = sets::ReadEndpoint(text);
  if (!endpoint.ok()) {
    add(Severity::Error, code::MetricsValue,
        "@metrics: " + stdlib::EscapeControls(endpoint.error()) + "; `qel run` will not start",
        value);
  } else if (endpoint.value().port == 0) {
    add(Severity::Warning, code::MetricsValue,
        "port 0 lets the system pick a different free port at every start, so a scraper "
        "cannot be told where to look; give a port (1 to 65535)",
        value);
  }
}

void Walker::proxyValue(std::string_view value) {
  std::string_view text = value;
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  const auto set = sets::ReadSetLiteral(text);
  if (!set.ok()) {
    add(Severity::Error, code::ProxyValue,
        "@proxy does not read as a set: " + stdlib::EscapeControls(set.error().message) +
            "; `qel run` will not start",
        value);
  } else if (!std::holds_alternative<sets::AddressSet>(set.value())) {
    add(Severity::Error, code::ProxyValue,
        "@proxy names ports: it takes the balancers' addresses and prefixes; `qel run` will "
        "not start",
        value);
  }
}

void Walker::listenValue(std::string_view value) {
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
    add(Severity::Error, code::ListenValue,
        "a quoted port keeps its quotes and cannot be listened on: write the number alone, "
        "such as `@listen 9000`",
        value);
    return;
  }
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
      add(Severity::Error, code::ListenValue,
          quoted(value) + " is not a port: `qel run` will not start; a port is 1 to 65535", value);
    } else if (port == 0) {
      add(Severity::Warning, code::ListenValue,
          "port 0 lets the system pick a different free port at every start; give the port "
          "peers will connect to (1 to 65535)",
          value);
    }
    return;
  }
  // A word is looked up as a service name, as `qel run` will.
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(value);
  if (getaddrinfo(nullptr, name.c_str(), &hints, &found) == 0) {
    freeaddrinfo(found);
    add(Severity::Warning, code::ListenValue,
        quoted(value) +
            " is not a number: it is listened on as the port the system's service list gives "
            "it; write the port number",
        value);
  } else {
    add(Severity::Error, code::ListenValue,
        quoted(value) + " is not a port: `qel run` will not start; a port is 1 to 65535", value);
  }
}

}  // namespace qel::checker
