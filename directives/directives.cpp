#include "directives/directives.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <variant>

#include "sets/read.hpp"
#include "stdlib/escape.hpp"

namespace qel::directives {

namespace {

// A value without the quotes around it, if it has them.
std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::optional<Fault> ReadListen(std::string_view text, Values& into) {
  // Kept as written: a service name is looked up when it is bound.
  into.port = text;
  return std::nullopt;
}

std::optional<Fault> ReadType(std::string_view text, Values& into) {
  into.type = text;
  return std::nullopt;
}

std::optional<Fault> ReadProxy(std::string_view text, Values& into) {
  auto set = sets::ReadSetLiteral(text);
  if (!set.ok()) return Fault{Fault::Kind::MalformedSet, std::move(set.error().message)};
  if (!std::holds_alternative<sets::AddressSet>(set.value())) {
    return Fault{Fault::Kind::PortSet, "it takes the balancers' addresses and prefixes"};
  }
  into.proxy =
      std::make_shared<const sets::AddressSet>(std::move(std::get<sets::AddressSet>(set.value())));
  return std::nullopt;
}

std::optional<Fault> ReadReusePort(std::string_view text, Values& into) {
  if (text != "on" && text != "off") return Fault{Fault::Kind::NotOneOf, "is not on or off"};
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

std::optional<Advice> AdviseListen(std::string_view written, const Values&) {
  const std::string_view value = written;
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
    return Advice{true,
                  "a quoted port keeps its quotes and cannot be listened on: write the number "
                  "alone, such as `@listen 9000`"};
  }
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
      return Advice{true, stdlib::Quoted(value) +
                              " is not a port: `qel run` will not start; a port is 1 to 65535"};
    }
    if (port == 0) {
      return Advice{false,
                    "port 0 lets the system pick a different free port at every start; give the "
                    "port peers will connect to (1 to 65535)"};
    }
    return std::nullopt;
  }
  // A word is looked up as a service name, as `qel run` will.
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(value);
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

std::optional<Fault> Read(const DirectiveInfo& d, std::string_view written, Values& into) {
  return d.read(d.unquoted ? unquoted(written) : written, into);
}

Values Defaults() {
  Values values;
  for (const DirectiveInfo& d : kDirectives) {
    if (d.defaultValue != "none") (void)Read(d, d.defaultValue, values);
  }
  return values;
}

}  // namespace qel::directives
