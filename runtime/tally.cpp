#include "runtime/tally.hpp"

#include <algorithm>

namespace qel::runtime {

// One thread's counts, on cache lines of its own.
struct alignas(64) Tally::Slot {
  Counter accepted{0};
  Counter closed{0};
  std::array<Counter, kRefusalKinds> refused{};
  std::array<Counter, kDecisionBoundsNanos.size() + 1> decisionTime{};
  Counter decisionNanos{0};
};

// Counters packed a cache line at a time, so that rows of different threads
// never share one.
struct alignas(64) Tally::Line {
  std::array<Counter, 8> counters{};
};

// A policy's decisions: per thread, a row of three counters a listener
// (accepted, dropped, faulted), then the default's (accepted, dropped: @default).
struct Tally::Book {
  const Policy* policy = nullptr;
  std::weak_ptr<const Policy> watch;  // expired once no connection can be judged under it
  std::vector<std::string> names;     // the listeners', in order
  std::size_t lines = 0;              // a row's length in Lines
  std::vector<std::pair<const Slot*, std::unique_ptr<Line[]>>> rows;  // by thread (its slot)

  static constexpr std::size_t kKinds = 3;
  std::uint64_t at(const Line* row, std::size_t i) const {
    return row[i / 8].counters[i % 8].load(std::memory_order_relaxed);
  }
};

// What a thread remembers of the tally it counted in last.
struct Tally::Local {
  std::uint64_t tally = 0;  // Tally::id_; 0: none yet
  Slot* slot = nullptr;
  const Policy* policy = nullptr;  // the policy `row` counts for...
  std::uint64_t epoch = 0;         // ...as of this epoch
  Line* row = nullptr;             // null: that policy was not served
};

namespace {

std::atomic<std::uint64_t> nextId{1};

}  // namespace

Tally::Tally() : id_(nextId.fetch_add(1, std::memory_order_relaxed)) {}

Tally::~Tally() = default;

Tally::Local& Tally::local() {
  thread_local Local l;
  if (l.tally != id_) [[unlikely]] {
    auto slot = std::make_unique<Slot>();
    std::lock_guard lock(mu_);
    l = Local{id_, slot.get()};
    slots_.push_back(std::move(slot));
  }
  return l;
}

void Tally::Accepted() { bump(local().slot->accepted); }

void Tally::Refused(Refusal kind) {
  Slot& s = *local().slot;
  bump(s.refused[static_cast<std::size_t>(kind)]);
  bump(s.closed);
}

Tally::Line* Tally::rowFor(const Policy& policy, Local& l) {
  std::lock_guard lock(mu_);
  l.policy = &policy;
  l.epoch = epoch_.load(std::memory_order_relaxed);
  l.row = nullptr;
  for (const auto& book : books_) {
    if (book->policy != &policy || book->watch.expired()) continue;
    for (auto& [slot, row] : book->rows) {
      if (slot == l.slot) l.row = row.get();
    }
    if (!l.row) {
      book->rows.emplace_back(l.slot, std::make_unique<Line[]>(book->lines));
      l.row = book->rows.back().second.get();
    }
    break;
  }
  return l.row;
}

void Tally::Decided(const Policy& policy, const Outcome& outcome, Clock::time_point acceptedAt) {
  const auto now = Clock::now();
  Local& l = local();
  Slot& s = *l.slot;
  Line* row = l.row;
  if (l.policy != &policy || l.epoch != epoch_.load(std::memory_order_relaxed)) [[unlikely]] {
    row = rowFor(policy, l);
  }
  if (row) {
    const Listener* base = policy.listeners.data();
    std::size_t i;
    if (outcome.faulted) {
      i = static_cast<std::size_t>(outcome.faulted - base) * Book::kKinds + 2;
    } else if (outcome.decided) {
      i = static_cast<std::size_t>(outcome.decided - base) * Book::kKinds +
          (outcome.dropped ? 1 : 0);
    } else {
      i = policy.listeners.size() * Book::kKinds + (outcome.dropped ? 1 : 0);
    }
    bump(row[i / 8].counters[i % 8]);
  }
  const std::uint64_t nanos =
      acceptedAt == Clock::time_point{}
          ? 0
          : static_cast<std::uint64_t>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - acceptedAt).count()));
  std::size_t bucket = 0;
  while (bucket < kDecisionBoundsNanos.size() && nanos > kDecisionBoundsNanos[bucket]) ++bucket;
  bump(s.decisionTime[bucket]);
  bump(s.decisionNanos, nanos);
  bump(s.closed);
}

void Tally::Serve(const PolicyRef& policy) {
  std::lock_guard lock(mu_);
  foldGone();
  const bool known = std::any_of(books_.begin(), books_.end(), [&](const auto& b) {
    return b->policy == policy.get() && !b->watch.expired();
  });
  if (!known) {
    auto book = std::make_unique<Book>();
    book->policy = policy.get();
    book->watch = policy;
    for (const Listener& listener : policy->listeners) book->names.push_back(listener.Name);
    book->lines = ((policy->listeners.size() + 1) * Book::kKinds + 7) / 8;
    books_.push_back(std::move(book));
  }
  listeners_ = policy->listeners.size();
  sets_ = policy->setSizes;
  relaying_ = relaying_ || policy->route != nullptr;
  epoch_.fetch_add(1, std::memory_order_relaxed);
}

void Tally::Reloaded(bool replaced) {
  std::lock_guard lock(mu_);
  ++(replaced ? reloads_ : reloadsFailed_);
}

namespace {

// Adds a book's rows, by listener name, into `into`.
template <typename BookT, typename Map>
void addBook(const BookT& book, Map& into) {
  for (std::size_t i = 0; i <= book.names.size(); ++i) {
    std::uint64_t kinds[BookT::kKinds] = {};
    for (const auto& [slot, row] : book.rows) {
      for (std::size_t k = 0; k < BookT::kKinds; ++k) {
        kinds[k] += book.at(row.get(), i * BookT::kKinds + k);
      }
    }
    const bool byDefault = i == book.names.size();
    auto& d = into[byDefault ? std::string(kDefaultListener) : book.names[i]];
    d.accepted += kinds[0];
    d.dropped += kinds[1];
    d.faulted += kinds[2];
  }
}

}  // namespace

void Tally::foldGone() const {
  bool folded = false;
  for (auto it = books_.begin(); it != books_.end();) {
    if (!(*it)->watch.expired()) {
      ++it;
      continue;
    }
    // Every holder let go with a release (the count's decrement), which
    // the relaxed load in expired() read: after this fence, all they
    // counted is visible. (ThreadSanitizer models no fence; every access
    // here is atomic, so it has nothing to report either way.)
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    addBook(**it, folded_);
    it = books_.erase(it);
    folded = true;
  }
  // No thread may count into a row that is gone.
  if (folded) epoch_.fetch_add(1, std::memory_order_relaxed);
}

void Tally::Relayed() { relays_.relayed.fetch_add(1, std::memory_order_relaxed); }

void Tally::RelayEnded(const relay::Ended& e) {
  static_assert(static_cast<std::size_t>(relay::End::Cut) + 1 == kRelayEnds);
  constexpr auto r = std::memory_order_relaxed;
  relays_.ended[static_cast<std::size_t>(e.how)].fetch_add(1, r);
  relays_.fromClient.fetch_add(e.fromClient, r);
  relays_.toClient.fetch_add(e.toClient, r);
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.duration.count()));
  relays_.nanos.fetch_add(nanos, r);
  const std::uint64_t millis = nanos / 1'000'000;
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kRelayBoundsMillis.begin(), kRelayBoundsMillis.end(), millis) -
      kRelayBoundsMillis.begin());
  relays_.time[bucket].fetch_add(1, r);
}

void Tally::ConnectFailed(std::string_view upstream, std::string_view reason) {
  std::lock_guard lock(mu_);
  ++connectFailures_[{std::string(upstream), std::string(reason)}];
}

TallyTotals Tally::Read() const {
  TallyTotals t;
  std::lock_guard lock(mu_);
  foldGone();
  // Closings first, so that the accepts read after them are as new or newer
  // (the difference is never taken below none).
  std::uint64_t closed = 0;
  for (const auto& s : slots_) closed += s->closed.load(std::memory_order_relaxed);
  std::uint64_t nanos = 0;
  for (const auto& s : slots_) {
    t.accepted += s->accepted.load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < kRefusalKinds; ++k) {
      t.refused[k] += s->refused[k].load(std::memory_order_relaxed);
    }
    for (std::size_t b = 0; b < t.decisionTime.size(); ++b) {
      t.decisionTime[b] += s->decisionTime[b].load(std::memory_order_relaxed);
    }
    nanos += s->decisionNanos.load(std::memory_order_relaxed);
  }
  t.inFlight = t.accepted > closed ? t.accepted - closed : 0;
  t.decisionSeconds = static_cast<double>(nanos) / 1e9;
  t.decisions = folded_;
  for (const auto& book : books_) addBook(*book, t.decisions);
  constexpr auto r = std::memory_order_relaxed;
  // Ends first, so that the count handed over, read after them, is as new.
  for (std::size_t k = 0; k < kRelayEnds; ++k) t.relayEnded[k] = relays_.ended[k].load(r);
  t.relayed = relays_.relayed.load(r);
  t.fromClient = relays_.fromClient.load(r);
  t.toClient = relays_.toClient.load(r);
  for (std::size_t b = 0; b < t.relayTime.size(); ++b) t.relayTime[b] = relays_.time[b].load(r);
  t.relaySeconds = static_cast<double>(relays_.nanos.load(r)) / 1e9;
  t.connectFailures = connectFailures_;
  t.relaying = relaying_;
  t.reloads = reloads_;
  t.reloadsFailed = reloadsFailed_;
  t.listeners = listeners_;
  t.sets = sets_;
  return t;
}

}  // namespace qel::runtime
