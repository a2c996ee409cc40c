#include "metrics/exporter.hpp"

#include <CivetServer.h>
#include <civetweb.h>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "metrics/families.hpp"

namespace qel::metrics {
namespace {

// Sums the tally at each scrape.
class TallyCollector final : public prometheus::Collectable {
 public:
  explicit TallyCollector(std::shared_ptr<const runtime::Tally> tally) : tally_(std::move(tally)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    return Families(tally_->Read());
  }

 private:
  std::shared_ptr<const runtime::Tally> tally_;
};

// civetweb's messages, which it would otherwise drop: kept while a server
// starts (the reason a port cannot be bound), ignored afterwards (a
// scraper's misbehaviour is not worth a line).
std::mutex startMu;
std::vector<std::string>* startMessages = nullptr;  // under startMu; set while starting

int keepMessage(const mg_connection*, const char* message) {
  std::lock_guard lock(startMu);
  if (startMessages && message) startMessages->emplace_back(message);
  return 1;  // handled: civetweb writes nothing itself
}

// "cannot bind to 127.0.0.1:9109: 98 (Address already in use)": the system's
// words in the parentheses, or the whole message.
std::string reasonIn(const std::string& message) {
  const auto open = message.rfind('(');
  if (open != std::string::npos && message.ends_with(')')) {
    return message.substr(open + 1, message.size() - open - 2);
  }
  return message;
}

// civetweb's feature bit for IPv6 (mg_check_feature).
constexpr unsigned kFeatureIpv6 = 8;

}  // namespace

struct Exporter::Parts {
  CivetCallbacks callbacks;
  std::shared_ptr<TallyCollector> collector;
  std::unique_ptr<prometheus::Exposer> exposer;
};

Exporter::Exporter(std::unique_ptr<Parts> parts, const sets::Endpoint& where)
    : parts_(std::move(parts)), where_(where) {}

Exporter::~Exporter() {
  // The server stops (its threads are joined) before the collector goes.
  parts_->exposer.reset();
}

stdlib::Result<std::unique_ptr<Exporter>, std::string> Exporter::Start(
    const sets::Endpoint& where, std::shared_ptr<const runtime::Tally> tally) {
  const std::string address = where.Text();
  const std::string cannot = "cannot serve on " + address + ": ";
  if (where.address.ipv6 && mg_check_feature(kFeatureIpv6) == 0) {
    return stdlib::Fail(cannot +
                        "the HTTP server qel is built with (civetweb) has no IPv6 support; give "
                        "an IPv4 address, such as 127.0.0.1:" +
                        std::to_string(where.port));
  }
  auto parts = std::make_unique<Parts>();
  parts->callbacks.log_message = keepMessage;
  parts->collector = std::make_shared<TallyCollector>(std::move(tally));
  std::vector<std::string> messages;
  {
    std::lock_guard lock(startMu);
    startMessages = &messages;
  }
  std::string failure;
  try {
    parts->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2",
                                 // A client that sends nothing is let go after this long.
                                 "request_timeout_ms", "5000"},
        &parts->callbacks);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard lock(startMu);
    startMessages = nullptr;
    if (!parts->exposer) {
      if (!messages.empty()) failure = reasonIn(messages.front());
      return stdlib::Fail(cannot + failure);
    }
  }
  parts->exposer->RegisterCollectable(parts->collector);
  sets::Endpoint bound = where;
  if (const auto ports = parts->exposer->GetListeningPorts(); !ports.empty()) {
    bound.port = static_cast<std::uint16_t>(ports.front());
  }
  return std::unique_ptr<Exporter>(new Exporter(std::move(parts), bound));
}

}  // namespace qel::metrics
