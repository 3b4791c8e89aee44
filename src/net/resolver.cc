// The resolver: a table of names with their lookup in flight and latest
// answer, a queue of lookups for the helper threads, and the eventfd that
// tells the caller's readiness wait an answer has come.
#include "net/resolver.h"

#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

// Names the table holds before idle ones (nothing in flight, nothing
// kept) make room for a new one.
constexpr size_t kMaxNames = 16;

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int system_lookup(const std::string &host, int32_t port, net_addr_list *out) {
  return net_system_lookup(host.c_str(), port, out);
}

ResolveAnswer failure(int error) {
  ResolveAnswer a{};
  a.error = error;
  return a;
}

}  // namespace

Resolver::Resolver() : clock_(steady_ms) {}

Resolver::~Resolver() { close(); }

bool Resolver::fresh(const Entry &e, int64_t now) const {
  return e.kept && now - e.answered_ms < kResolveKeepMs;
}

Resolver::Entry *Resolver::find(const char *host, int32_t port) {
  for (Entry &e : entries_)
    if (e.port == port && e.host == host) return &e;
  return nullptr;
}

Resolver::Entry &Resolver::add(const char *host, int32_t port, int64_t now) {
  if (Entry *e = find(host, port)) return *e;
  if (entries_.size() >= kMaxNames) {
    for (size_t i = entries_.size(); i-- > 0;)
      if (entries_[i].in_flight == 0 && !fresh(entries_[i], now))
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  Entry e;
  e.host = host;
  e.port = port;
  entries_.push_back(std::move(e));
  return entries_.back();
}

// A helper for the job just queued: an idle one, or a new one while
// there are fewer than the limit (else it waits for a busy one). false
// when there is no helper at all.
bool Resolver::ensure_helper() {
  if (jobs_.size() <= idle_ || threads_.size() >= kResolveMaxHelpers) return !threads_.empty();
  // Helpers take no signals: the host's handlers run on its own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    threads_.emplace_back([this] { run(); });
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return !threads_.empty();
}

void Resolver::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    jobs_cv_.wait(lk, [this] { return closing_ || !jobs_.empty(); });
    --idle_;
    if (closing_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ResolveAnswer a{};
    try {
      LookupFn fn = lookup_fn_ ? lookup_fn_ : LookupFn(system_lookup);
      lk.unlock();
      a.error = fn(job.host, job.port, &a.addrs);
    } catch (...) {
      a.error = EAI_MEMORY;
    }
    if (!lk.owns_lock()) lk.lock();
    if (a.error == 0 && a.addrs.count <= 0) a.error = EAI_NONAME;
    if (a.error != 0) a.addrs.count = 0;
    if (Entry *e = find(job.host.c_str(), job.port)) {
      e->answered = job.ticket;
      e->answer = a;
      e->kept = a.error == 0;
      e->answered_ms = now();
      if (e->in_flight == job.ticket) e->in_flight = 0;
    }
    answers_cv_.notify_all();
    const uint64_t one = 1;
    if (const int fd = efd_.load(); fd >= 0) (void)!write(fd, &one, sizeof one);
  }
}

ResolveStatus Resolver::lookup(const char *host, int32_t port, uint64_t *ticket,
                               ResolveAnswer *out, bool notify) {
  if (net_parse_literal(host, port, &out->addrs)) {
    out->error = 0;
    return ResolveStatus::Done;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (closing_) {
    *out = failure(EAI_SYSTEM);
    return ResolveStatus::Failed;
  }
  try {
    const int64_t t = now();
    Entry &e = add(host, port, t);
    if (fresh(e, t)) {
      *out = e.answer;
      return ResolveStatus::Done;
    }
    // Made under the lock that answers are given under: a lookup that
    // has not answered yet will find it.
    if (notify && efd_.load() < 0) {
      const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) {
        *out = failure(EAI_SYSTEM);
        return ResolveStatus::Failed;
      }
      efd_.store(fd, std::memory_order_release);
    }
    if (e.in_flight == 0) {
      jobs_.push_back(Job{host, port, next_ticket_ + 1});
      if (!ensure_helper()) {
        jobs_.pop_back();
        *out = failure(EAI_SYSTEM);
        return ResolveStatus::Failed;
      }
      e.in_flight = ++next_ticket_;
      jobs_cv_.notify_one();
    }
    *ticket = e.in_flight;
    return ResolveStatus::Pending;
  } catch (...) {
    *out = failure(EAI_MEMORY);
    return ResolveStatus::Failed;
  }
}

ResolveStatus Resolver::result(const char *host, int32_t port, uint64_t ticket,
                               ResolveAnswer *out) {
  std::lock_guard<std::mutex> g(mu_);
  const Entry *e = find(host, port);
  if (!e || e->answered < ticket) return ResolveStatus::Pending;
  *out = e->answer;
  return out->error == 0 ? ResolveStatus::Done : ResolveStatus::Failed;
}

ResolveStatus Resolver::wait(const char *host, int32_t port, uint64_t ticket, int ms,
                             ResolveAnswer *out) {
  std::unique_lock<std::mutex> lk(mu_);
  answers_cv_.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0), [&] {
    const Entry *e = find(host, port);
    return closing_ || (e && e->answered >= ticket);
  });
  const Entry *e = find(host, port);
  if (!e || e->answered < ticket) return ResolveStatus::Pending;
  *out = e->answer;
  return out->error == 0 ? ResolveStatus::Done : ResolveStatus::Failed;
}

bool Resolver::known(const char *host, int32_t port, net_addr_list *out) {
  if (net_parse_literal(host, port, out)) return true;
  std::lock_guard<std::mutex> g(mu_);
  const Entry *e = find(host, port);
  if (!e || !fresh(*e, now())) return false;
  *out = e->answer.addrs;
  return true;
}

void Resolver::forget(const char *host, int32_t port) {
  std::lock_guard<std::mutex> g(mu_);
  if (Entry *e = find(host, port)) e->kept = false;
}

void Resolver::drain() {
  uint64_t n = 0;
  const int fd = efd_.load(std::memory_order_acquire);
  if (fd >= 0) (void)!read(fd, &n, sizeof n);
}

void Resolver::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
    jobs_.clear();
  }
  jobs_cv_.notify_all();
  answers_cv_.notify_all();
  // No helper is added once closing is set.
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  const int fd = efd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Resolver::set_lookup_for_test(LookupFn fn) {
  std::lock_guard<std::mutex> g(mu_);
  lookup_fn_ = std::move(fn);
}

void Resolver::set_clock_for_test(ClockFn fn) { clock_.store(fn ? fn : steady_ms); }

ResolveStatus resolver_wait(Resolver &r, const char *host, int32_t port, int timeout_ms,
                            const std::atomic<uint32_t> *stop, ResolveAnswer *out) {
  uint64_t ticket = 0;
  ResolveStatus s = r.lookup(host, port, &ticket, out, false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (s == ResolveStatus::Pending) {
    if (stop && stop->load()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    s = r.wait(host, port, ticket, static_cast<int>(std::min<int64_t>(left, kResolveWaitSliceMs)),
               out);
  }
  return s;
}

int resolve_dial_code(ResolveStatus s, const ResolveAnswer &a, net_addr_list *out) {
  switch (s) {
    case ResolveStatus::Done:
      *out = a.addrs;
      return 0;
    case ResolveStatus::Failed:
      return a.error != 0 ? a.error : EAI_FAIL;
    case ResolveStatus::Pending:
      break;
  }
  return EAI_AGAIN;
}
