// Stage stamps of a request's way through the engine, for the benchmarks only. A build with
// MC_STAGE_PROBES defined (the benchmark build sets it for the HTTP layers) records, while the
// environment variable MC_STAGE_PROBE_FILE names a file, the steady clock at each named stage into a
// fixed in-memory table, and writes the table there ("stage nanoseconds", one a line, in the order
// taken) when the process exits. Every other build compiles `MC_STAGE(name)` to nothing.
//
// The stamps carry no request identity: a benchmark that reads them runs one request at a time and
// splits the sequence at `task_start`. The clock is the monotonic one that Node's
// process.hrtime.bigint() reads too, so the JavaScript side's stamps line up with these.
#pragma once

#if defined(MC_STAGE_PROBES)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace engine::helper::tls::probe {

#define MC_STAGE_LIST(X)                                                                                           \
  X(task_start)        /* the request's task entered the client (http_get / http_post …) */                      \
  X(send_ready)        /* the request record is built; the service stack is called */                            \
  X(singleflight)      /* the de-duplication layer took the request */                                           \
  X(decrypt)           /* the decryption layer took it (the flight's work started) */                            \
  X(signing)           /* the signing layer took it */                                                           \
  X(request_signed)    /* headers, body and signature are done; the layer below is called */                     \
  X(beacon)            /* the telemetry layer took it */                                                         \
  X(transport_service) /* the bottom service layer took it */                                                    \
  X(execute)           /* the transport client took it */                                                        \
  X(transfer_ready)    /* the easy handle is set up; the hop goes to the multi driver */                         \
  X(transfer_start)    /* the multi driver added the hop (on its strand) */                                      \
  X(request_sent)      /* curl is about to write the request on a connection */                                  \
  X(first_byte)        /* the first line of the answer's head arrived */                                         \
  X(transfer_end)      /* curl reported the transfer done; the hop's waiter is woken */                          \
  X(transfer_resumed)  /* the request's task runs again after the transfer */                                    \
  X(answer_decoded)    /* the bottom service layer decoded the answer */                                         \
  X(beacon_done)       /* the telemetry layer submitted its record */                                            \
  X(signing_done)      /* the signing layer returns */                                                           \
  X(singleflight_done) /* the de-duplication layer returns */                                                    \
  X(task_end)          /* the client's call returns to the export's task */                                      \
  X(quote_export)      /* a quote export read its argument (JavaScript thread) */                                \
  X(quote_task)        /* the quote request's task runs on the engine runtime */                                 \
  X(quote_queued)      /* the request packet is in the transport's command queue */                              \
  X(ws_written)        /* the transport wrote a message on its socket */                                         \
  X(ws_read)           /* the transport's read of a message completed */                                         \
  X(quote_completed)   /* the wire matched the answer with its waiting request */                                \
  X(quote_resumed)     /* the request's task runs again with the answer */                                       \
  X(quote_decoded)     /* the answer's body is decoded */                                                        \
  X(quote_merged)      /* the answer is merged into the stock store */                                           \
  X(quote_handed)      /* the result is handed to the JavaScript thread */                                       \
  X(quote_settled)     /* the promise is settled with the answer's text (JavaScript thread) */                   \
  X(promise_settled)   /* a promise of the module was resolved or rejected (JavaScript thread) */                \
  X(turn_handlers_end) /* the loop context's turn that settled a promise ran its ready handlers */               \
  X(turn_deferred_end) /* that turn ran its deferred closures; its callback scope closes next */                 \
  X(turn_scope_closed) /* that turn's callback scope closed (the promise reactions ran) */                       \
  X(turn_end)          /* that turn ended (scopes closed, turn-end hooks run) */

enum class Stage : std::uint8_t {
#define MC_STAGE_ENUM(name) name,
  MC_STAGE_LIST(MC_STAGE_ENUM)
#undef MC_STAGE_ENUM
};

inline constexpr std::string_view stage_names[] = {
#define MC_STAGE_NAME(name) #name,
    MC_STAGE_LIST(MC_STAGE_NAME)
#undef MC_STAGE_NAME
};

struct Record {
  std::int64_t ns;
  Stage stage;
};

struct Table {
  static constexpr std::size_t capacity = std::size_t{1} << 21;
  const char* path = std::getenv("MC_STAGE_PROBE_FILE");
  std::unique_ptr<Record[]> records{path != nullptr ? new Record[capacity] : nullptr};
  std::atomic<std::size_t> next{0};

  Table() {
    if (path != nullptr) std::atexit(+[] { table().write(); });
  }
  static Table& table() {
    static Table* t = new Table();  // never destroyed: stamps may come while the process exits
    return *t;
  }
  void write() {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    const std::size_t n = std::min(next.load(), capacity);
    for (std::size_t i = 0; i < n; ++i)
      std::fprintf(out, "%s %lld\n", stage_names[static_cast<std::size_t>(records[i].stage)].data(),
                   static_cast<long long>(records[i].ns));
    std::fclose(out);
  }
};

inline void stamp(Stage stage) noexcept {
  Table& t = Table::table();
  if (!t.records) return;
  const std::size_t i = t.next.fetch_add(1, std::memory_order_relaxed);
  if (i >= Table::capacity) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  t.records[i] = Record{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), stage};
}

// Set by a settle on the JavaScript thread, so that the stamps of a loop context's turn are taken
// only in the turns that settled a promise (a benchmark reading the first stamp of each stage after
// the settle must not see the turns before it).
inline thread_local bool settled_in_turn = false;

}  // namespace engine::helper::tls::probe

#define MC_STAGE(name) ::engine::helper::tls::probe::stamp(::engine::helper::tls::probe::Stage::name)
#define MC_STAGE_SETTLED() (::engine::helper::tls::probe::settled_in_turn = true, MC_STAGE(promise_settled))
#define MC_STAGE_IF_SETTLED(name)                                                              \
  do {                                                                                         \
    if (::engine::helper::tls::probe::settled_in_turn) MC_STAGE(name);                         \
  } while (false)
#define MC_STAGE_TURN_DONE() (void)(::engine::helper::tls::probe::settled_in_turn = false)

#else

#define MC_STAGE(name) ((void)0)
#define MC_STAGE_SETTLED() ((void)0)
#define MC_STAGE_IF_SETTLED(name) ((void)0)
#define MC_STAGE_TURN_DONE() ((void)0)

#endif
