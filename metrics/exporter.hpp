// Serving metrics: an HTTP server on the address @metrics names that answers
// GET /metrics with what a runtime::Tally has counted, in Prometheus's text
// format, added up at each scrape (nothing is counted through prometheus-cpp
// while connections are served).
#pragma once

#include <memory>
#include <string>

#include "runtime/tally.hpp"
#include "sets/endpoint.hpp"
#include "stdlib/result.hpp"

namespace qel::metrics {

class Exporter {
 public:
  // Starts serving, or says why it cannot ("cannot serve on 127.0.0.1:9109:
  // Address already in use").
  static stdlib::Result<std::unique_ptr<Exporter>, std::string> Start(
      const sets::Endpoint& where, std::shared_ptr<const runtime::Tally> tally);
  ~Exporter();  // stops serving
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Where it serves: the address asked for, with the port the system gave
  // when that was 0.
  const sets::Endpoint& Where() const { return where_; }

 private:
  struct Parts;
  Exporter(std::unique_ptr<Parts> parts, const sets::Endpoint& where);

  std::unique_ptr<Parts> parts_;
  sets::Endpoint where_;
};

}  // namespace qel::metrics
