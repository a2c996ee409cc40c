// What passes between the transport and the methods: a decoded request in,
// a reply out, and JSON-RPC's error codes. The transport (transport.hpp)
// frames and writes; a Handler only looks at requests and returns values, so
// neither knows the other. Nothing here knows a method or its params.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::lsp {

using Json = nlohmann::json;

// One decoded message whose "method" member is text.
struct Request {
  std::string_view method;  // exact, as received
  // The "id" member as received (JSON null included), or nullptr when there
  // is none. It points into the message, which outlives the handler's call:
  // an id may nest as deep as a client likes, and copying it nests as deep.
  const Json* id = nullptr;
  // The "params" member, null when there is none; the handler's to take
  // apart (moving a document's text out of it saves a copy).
  Json params;
};

struct Notification {
  std::string method;
  Json params;
  // When not empty: the params already written as the wire's JSON text (as
  // EncodeJson would write them), used instead of `params`. Thousands of
  // diagnostics are written this way far faster than built as values.
  std::string encodedParams;

  // The params as a value, whichever form holds them.
  Json Params() const { return encodedParams.empty() ? params : Json::parse(encodedParams); }
};

// JSON-RPC's error codes.
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The "error" of a response: {"code", "message"}.
struct ResponseError {
  int code;
  std::string message;
};

// What the transport writes for one request: the response first (only when
// the request has an id that is not null: an error response when `error` is
// set, else a result when `result` is), then each notification in order.
// With `exitStatus` set, the transport then reads no more and serving ends
// with that status.
struct Reply {
  std::optional<Json> result;
  std::vector<Notification> notifications;
  std::optional<ResponseError> error = std::nullopt;
  std::optional<int> exitStatus = std::nullopt;

  static Reply Result(Json result) { return {std::move(result), {}}; }
  static Reply Notify(Notification n) {
    Reply reply;
    reply.notifications.push_back(std::move(n));
    return reply;
  }
  static Reply Error(int code, std::string message) {
    Reply reply;
    reply.error = ResponseError{code, std::move(message)};
    return reply;
  }
  static Reply Exit(int status) {
    Reply reply;
    reply.exitStatus = status;
    return reply;
  }
};

// The methods of a language server. Called on the transport's thread, one
// request at a time; a handler that keeps state needs no lock for it.
class Handler {
 public:
  virtual ~Handler() = default;
  // What to write for `request`; an empty Reply writes nothing. Must not throw.
  virtual Reply HandleMessage(Request& request) = 0;
};

}  // namespace qel::lsp
