// What a scrape of /metrics gives: the counts of a runtime::Tally as
// Prometheus metric families.
//
//   qel_connections_accepted_total            counter
//   qel_connections_in_flight                 gauge
//   qel_decisions_total{listener,outcome}     counter; outcome: accepted,
//                                             dropped or faulted; listener
//                                             "default" when none decided
//   qel_proxy_refusals_total{reason}          counter; reason: untrusted,
//                                             malformed, closed, late, failed
//   qel_decision_duration_seconds             histogram, accept to decision
//   qel_reloads_total{result}                 counter; succeeded or failed
//   qel_policy_listeners                      gauge
//   qel_policy_set_entries{global}            gauge
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

#include "runtime/tally.hpp"

namespace qel::metrics {

std::vector<prometheus::MetricFamily> Families(const runtime::TallyTotals& totals);

}  // namespace qel::metrics
