/*
 * Turns one snapshot of counted totals into the metric families that a Prometheus scrape returns.
 * Each family is built as a local value: family gives it a name, help and type, add or histogramOf
 * gives it samples, and it is then moved into the result, so samples must be added before that
 * move. The order of the blocks is the order of the output, with the relay families placed in the
 * middle when the snapshot says connections are relayed. Nothing is kept between calls, and
 * families left without samples are removed at the end.
 */
#include "metrics/families.hpp"

#include <limits>
#include <string>
#include <utility>

namespace qel::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Sets the type before any sample exists, because add reads it to choose which field of the sample
// to fill.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// A sample of a counter or a gauge (as `type` says), with its labels.
void add(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  // Only Counter is told apart; any other type is written as a gauge. Histogram families therefore
  // bypass add and push what histogramOf returns.
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// A histogram of `counts` (a count per bucket of `bounds`, then one above
// them), whose samples add up to `sum`; `scale` turns a bound into seconds.
template <std::size_t N>
ClientMetric histogramOf(const std::array<std::uint64_t, N + 1>& counts,
                         const std::array<std::uint64_t, N>& bounds, double scale, double sum) {
  ClientMetric histogram;
  std::uint64_t cumulative = 0;
  // Prometheus buckets are cumulative, while the tally counts each bucket by itself. With counts
  // {2, 3, 1}, bounds {10, 20} and scale 1e-3, the buckets become 2 at 0.01, 5 at 0.02 and 6 at
  // infinity. The last pass has no bound to read, so the index check must come before bounds[b].
  for (std::size_t b = 0; b < counts.size(); ++b) {
    cumulative += counts[b];
    histogram.histogram.bucket.push_back(
        {cumulative, b < bounds.size() ? static_cast<double>(bounds[b]) * scale
                                       : std::numeric_limits<double>::infinity()});
  }
  // Taken from the running sum, so it equals the infinity bucket, as the format requires.
  histogram.histogram.sample_count = cumulative;
  histogram.histogram.sample_sum = sum;
  return histogram;
}

// The families of relayed connections, for a policy with @upstream.
void relayFamilies(const runtime::TallyTotals& t, std::vector<MetricFamily>& out) {
  std::uint64_t ended = 0;
  for (std::uint64_t n : t.relayEnded) ended += n;
  auto inFlight =
      family("qel_relayed_connections_in_flight",
             "Accepted connections being relayed to the upstream service.", MetricType::Gauge);
  // The subtraction is unsigned, so it would wrap to a huge number if more ends than starts were
  // seen: 7 relayed and 9 ended gives 0.
  add(inFlight, static_cast<double>(t.relayed > ended ? t.relayed - ended : 0));
  out.push_back(std::move(inFlight));

  auto ends = family("qel_relayed_connections_total",
                     "Relayed connections that have ended, by how: closed (both directions in "
                     "order), client-reset, upstream-reset, idle-timeout, no-upstream (none could "
                     "be connected to), cut (still open when a stop's drain ended).",
                     MetricType::Counter);
  // The index doubles as the relay::End value, so relayEnded must stay in that enum's order. Ends
  // that have not happened are written as 0.
  for (std::size_t k = 0; k < runtime::kRelayEnds; ++k) {
    add(ends, static_cast<double>(t.relayEnded[k]),
        {{"end", std::string(relay::EndName(static_cast<relay::End>(k)))}});
  }
  out.push_back(std::move(ends));

  auto bytes = family("qel_relayed_bytes_total",
                      "Bytes relayed, by direction: from_client (to the upstream) and to_client.",
                      MetricType::Counter);
  add(bytes, static_cast<double>(t.fromClient), {{"direction", "from_client"}});
  add(bytes, static_cast<double>(t.toClient), {{"direction", "to_client"}});
  out.push_back(std::move(bytes));

  auto failures = family("qel_upstream_connect_failures_total",
                         "Connects to an upstream that failed, by upstream (as @upstream names "
                         "it) and reason (refused, timeout, unreachable, reset, or the error).",
                         MetricType::Counter);
  // Only pairs of upstream and reason present in the map get a sample. While it is empty the
  // family has none, and Families removes it.
  for (const auto& [key, n] : t.connectFailures) {
    add(failures, static_cast<double>(n), {{"upstream", key.first}, {"reason", key.second}});
  }
  out.push_back(std::move(failures));

  auto duration =
      family("qel_relayed_connection_duration_seconds",
             "Time from a relayed connection's hand-over to its end.", MetricType::Histogram);
  // The bounds are in milliseconds and are scaled to seconds, so 250 becomes 0.25; relaySeconds is
  // passed as the sum unscaled. The array types make the compiler check that relayTime has exactly
  // one more slot than there are bounds.
  duration.metric.push_back(histogramOf<runtime::kRelayBoundsMillis.size()>(
      t.relayTime, runtime::kRelayBoundsMillis, 1e-3, t.relaySeconds));
  out.push_back(std::move(duration));
}

}  // namespace

std::vector<MetricFamily> Families(const runtime::TallyTotals& t) {
  std::vector<MetricFamily> out;

  auto accepted = family("qel_connections_accepted_total", "Connections accepted from the kernel.",
                         MetricType::Counter);
  // Samples are doubles, so a count is exact up to 2^53 and rounded beyond that.
  add(accepted, static_cast<double>(t.accepted));
  out.push_back(std::move(accepted));

  auto inFlight = family("qel_connections_in_flight",
                         "Connections accepted and not yet closed, those waiting for a PROXY "
                         "header included.",
                         MetricType::Gauge);
  add(inFlight, static_cast<double>(t.inFlight));
  out.push_back(std::move(inFlight));

  auto decisions =
      family("qel_decisions_total",
             "Connections judged, by the listener that decided (default: none did, and the "
             "policy's default decided) and the outcome (faulted: dropped by the listener's "
             "fault).",
             MetricType::Counter);
  for (const auto& [name, d] : t.decisions) {
    const bool byDefault = name == runtime::kDefaultListener;
    add(decisions, static_cast<double>(d.accepted), {{"listener", name}, {"outcome", "accepted"}});
    // When no listener decided, the peer was accepted, unless the policy
    // says `@default drop` (or a listener is named "default"): the dropped
    // and faulted lines only when there is one to count, as before @default.
    if (!byDefault || d.dropped > 0 || d.faulted > 0) {
      // Written as a pair: a default entry with 5 accepted and nothing else gives one line, but a
      // single drop adds both the dropped line and a faulted line of 0. Other listeners get all
      // three lines even at 0.
      add(decisions, static_cast<double>(d.dropped), {{"listener", name}, {"outcome", "dropped"}});
      add(decisions, static_cast<double>(d.faulted), {{"listener", name}, {"outcome", "faulted"}});
    }
  }
  out.push_back(std::move(decisions));

  auto refusals = family("qel_proxy_refusals_total",
                         "Connections dropped unjudged for their PROXY header, by reason: "
                         "untrusted (not from a balancer named by @proxy), malformed, closed "
                         "(before a whole header), late (no whole header in time), failed (the "
                         "server could not wait for it).",
                         MetricType::Counter);
  // As with the relay ends, the index is cast to the enum, so refused must follow the order of
  // runtime::Refusal.
  for (std::size_t k = 0; k < runtime::kRefusalKinds; ++k) {
    add(refusals, static_cast<double>(t.refused[k]),
        {{"reason", std::string(runtime::RefusalName(static_cast<runtime::Refusal>(k)))}});
  }
  out.push_back(std::move(refusals));

  auto duration = family("qel_decision_duration_seconds",
                         "Time from a connection's accept to its decision (judged connections).",
                         MetricType::Histogram);
  // Bounds here are nanoseconds, so 1000000 becomes 0.001 seconds. The histogram is pushed even
  // before any decision, with buckets of 0, so this family is not removed below.
  duration.metric.push_back(histogramOf<runtime::kDecisionBoundsNanos.size()>(
      t.decisionTime, runtime::kDecisionBoundsNanos, 1e-9, t.decisionSeconds));
  out.push_back(std::move(duration));

  // Without relaying these families are absent altogether, not reported as zeros.
  if (t.relaying) relayFamilies(t, out);

  auto reloads = family("qel_reloads_total",
                        "Policy reloads asked for (SIGHUP), by result: succeeded, or failed (the "
                        "running policy stayed in force).",
                        MetricType::Counter);
  add(reloads, static_cast<double>(t.reloads), {{"result", "succeeded"}});
  add(reloads, static_cast<double>(t.reloadsFailed), {{"result", "failed"}});
  out.push_back(std::move(reloads));

  auto listeners =
      family("qel_policy_listeners", "Listeners of the policy being served.", MetricType::Gauge);
  add(listeners, static_cast<double>(t.listeners));
  out.push_back(std::move(listeners));

  auto sets = family("qel_policy_set_entries",
                     "Entries of each set of the policy being served (a set file, a text read as "
                     "a set), by the global that holds or names it.",
                     MetricType::Gauge);
  for (const auto& [global, entries] : t.sets) {
    add(sets, static_cast<double>(entries), {{"global", global}});
  }
  out.push_back(std::move(sets));
  // A family without a sample (a policy without sets) is left out.
  std::erase_if(out, [](const MetricFamily& f) { return f.metric.empty(); });
  return out;
}

}  // namespace qel::metrics
