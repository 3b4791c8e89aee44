// Name lookups off the caller's thread: the system's lookup (getaddrinfo,
// so /etc/hosts, nsswitch and the host's DNS apply as for any program)
// runs on a few helper threads per resolver, started as names need them
// (a slow name holds up no other), and each answer makes an eventfd
// readable that the caller's readiness wait watches. Literal addresses are parsed at once,
// a success is kept a few seconds, a failure not at all, and users of a
// name share the lookup in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"

// How long a success serves later users of the name without a new lookup.
constexpr int64_t kResolveKeepMs = 5000;
// Longest wait of resolver_wait between two looks at the stop flag.
constexpr int kResolveWaitSliceMs = 200;
// Helper threads of one resolver at most; further lookups queue.
constexpr size_t kResolveMaxHelpers = 4;

enum class ResolveStatus : uint8_t {
  Done,     // addresses at hand
  Pending,  // the lookup has not answered (yet)
  Failed,   // the name did not resolve, or no lookup could be started
};

// What a lookup answered: error 0 and the addresses, or a getaddrinfo code
// (gai_strerror gives its text).
struct ResolveAnswer {
  int error;
  net_addr_list addrs;
};

class Resolver {
 public:
  // Looks host and port up into *out; 0 or a getaddrinfo code. Runs on the
  // helper thread.
  using LookupFn = std::function<int(const std::string &host, int32_t port, net_addr_list *out)>;
  // Monotonic milliseconds, for the age of kept answers.
  using ClockFn = int64_t (*)();

  Resolver();
  ~Resolver();
  Resolver(const Resolver &) = delete;
  Resolver &operator=(const Resolver &) = delete;

  // Asks for host:port on behalf of one user. Done: a literal address, or
  // a success of the last kResolveKeepMs, in *out. Pending: the answer will
  // be that of lookup *ticket, the one in flight for the name or a new one
  // (result() reads it once fd() has turned readable). Failed: no lookup
  // could be started (out->error says why). With notify, fd() turns
  // readable at the answer; a caller that waits with wait() instead passes
  // false, and no descriptor is made for it.
  ResolveStatus lookup(const char *host, int32_t port, uint64_t *ticket, ResolveAnswer *out,
                       bool notify = true);

  // The answer of lookup ticket for host:port, or of a later lookup of the
  // name that has answered since: Pending while it runs, else Done or
  // Failed with *out.
  ResolveStatus result(const char *host, int32_t port, uint64_t ticket, ResolveAnswer *out);

  // Waits at most ms for what result() would give.
  ResolveStatus wait(const char *host, int32_t port, uint64_t ticket, int ms, ResolveAnswer *out);

  // A literal address or a kept success, without starting a lookup.
  bool known(const char *host, int32_t port, net_addr_list *out);

  // Drops the kept success of host:port (its addresses all refused): the
  // next user asks the name service again.
  void forget(const char *host, int32_t port);

  // Readable once a lookup has answered since the last drain(); -1 until
  // the first lookup with notify has started.
  int fd() const { return efd_.load(std::memory_order_acquire); }
  void drain();

  // Ends the helpers: waits for the lookups they are in, if any (a lookup
  // cannot be cut short), joins them and closes the descriptor. Lookups
  // asked for afterwards fail.
  void close();

  // For tests: the function that looks names up instead of the system's,
  // and the clock of kept answers. Set before the first lookup.
  void set_lookup_for_test(LookupFn fn);
  void set_clock_for_test(ClockFn fn);

 private:
  struct Entry {
    std::string host;
    int32_t port = 0;
    uint64_t in_flight = 0;  // ticket of the lookup queued or running; 0 none
    uint64_t answered = 0;   // ticket of the latest answer; 0 none yet
    bool kept = false;       // the latest answer is a success later users may take
    int64_t answered_ms = 0;
    ResolveAnswer answer{};
  };
  struct Job {
    std::string host;
    int32_t port;
    uint64_t ticket;
  };

  Entry *find(const char *host, int32_t port);
  Entry &add(const char *host, int32_t port, int64_t now);
  bool fresh(const Entry &e, int64_t now) const;
  bool ensure_helper();
  void run();
  int64_t now() const { return clock_.load(std::memory_order_relaxed)(); }

  std::mutex mu_;  // guards everything below but the atomics
  std::condition_variable jobs_cv_;
  std::condition_variable answers_cv_;
  std::vector<Entry> entries_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // helpers waiting for a job
  bool closing_ = false;
  uint64_t next_ticket_ = 0;
  LookupFn lookup_fn_;
  std::atomic<ClockFn> clock_;
  std::atomic<int> efd_{-1};
};

// What a lookup's status comes to for a dial: 0 with the addresses in *out
// (Done), the lookup's getaddrinfo code (Failed; EAI_FAIL when it gave
// none), or EAI_AGAIN while no answer has come.
int resolve_dial_code(ResolveStatus s, const ResolveAnswer &a, net_addr_list *out);

// Looks host:port up and waits for its answer, at most timeout_ms and no
// longer than a stop request (*stop set; null: none) takes to be seen.
// Done or Failed with *out; Pending when the time ran out or a stop came
// first (the lookup goes on, and a success is kept for later users).
ResolveStatus resolver_wait(Resolver &r, const char *host, int32_t port, int timeout_ms,
                            const std::atomic<uint32_t> *stop, ResolveAnswer *out);
