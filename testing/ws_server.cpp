/*
 * Runs a scripted WebSocket server that lets tests put a client through normal and broken
 * behaviour. An accepted socket passes an optional TLS handshake and then the HTTP upgrade, where
 * the test's handler picks the answer; after a 101, a reader, a scripter and a sender share one
 * session. Incoming frames are recorded and may add steps, which the scripter turns into outgoing
 * frames or faults. Sessions belong to the server thread, so steps from test threads are posted to
 * it. Records and handlers are guarded by a mutex, and test threads wait on them through a
 * condition variable.
 */
#include "testing/ws_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "testing/server_loop_impl.h"
#include "testing/ws_wire_impl.h"

namespace mc::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::use_tuple;
using detail::WsOpcode;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks for `token` anywhere in the list, ignoring case: "keep-alive, Upgrade" contains "upgrade".
bool has_token(std::string_view list, std::string_view token) {
  return lower(list).find(lower(token)) != std::string::npos;
}

// One accepted connection. Three coroutines share it on the server thread: the reader (frames in,
// automatic answers), the scripter (the test's steps) and the sender (the only writer of frames).
// They meet through the flags and queues below and wake each other with `signal`.
struct SessionBase {
  SessionBase(asio::any_io_executor executor, std::uint64_t id)
      : id(id), signal(executor, asio::steady_timer::time_point::max()) {}
  virtual ~SessionBase() = default;
  // Virtual so that the scripter, which knows only the base type, can cut a connection whatever
  // its stream type.
  virtual void drop_tcp() = 0;

  // A timer that never expires: cancel() wakes every coroutine waiting on it and leaves it armed,
  // so waiters just loop on their condition.
  void notify() { signal.cancel(); }
  // A notify() with nobody waiting is lost, so callers test their condition before each wait.
  // Nothing can slip in between, since the coroutines share one thread and switch only where they
  // suspend. The cancelled wait comes back as an error value, not an exception, and is ignored.
  asio::awaitable<void> changed() { co_await signal.async_wait(use_tuple); }

  void send(WsOpcode opcode, std::string_view payload) {
    outbox.push_back(detail::ws_encode_frame(opcode, payload));
    notify();
  }

  const std::uint64_t id;
  asio::steady_timer signal;
  std::deque<WsAction> script;
  std::deque<std::string> outbox;  // encoded frames, sent in order by the sender
  // True while the sender has a frame in flight. That frame has already left `outbox`, so an empty
  // outbox alone does not mean that everything was sent.
  bool writing = false;
  // Turns off the automatic pong, the frame handler and the close reply. Frames are still read and
  // recorded, and scripted steps still send.
  bool silent = false;
  // Keeps the reader from taking more bytes off the socket. Frames already in its inbox are still
  // handled.
  bool reading_stopped = false;
  // Shared by the reader and the scripter so that only the first of them to close queues a close
  // frame.
  bool close_sent = false;
  bool ended = false;  // the reader is done; the others leave
};

template <class Stream>
struct Session : SessionBase {
  Session(asio::any_io_executor executor, std::uint64_t id, Stream s)
      : SessionBase(executor, id), stream(std::move(s)) {}
  void drop_tcp() override { detail::drop_connection(stream); }
  Stream stream;
};

}  // namespace

std::optional<std::string> WsHandshake::header(std::string_view name) const {
  return find_header(headers, name);
}

WsAction WsAction::text(std::string data) { return {.kind = Kind::text, .payload = std::move(data)}; }
WsAction WsAction::binary(std::string data) { return {.kind = Kind::binary, .payload = std::move(data)}; }
WsAction WsAction::ping(std::string data) { return {.kind = Kind::ping, .payload = std::move(data)}; }
WsAction WsAction::pong(std::string data) { return {.kind = Kind::pong, .payload = std::move(data)}; }
WsAction WsAction::close(std::uint16_t code, std::string reason) {
  return {.kind = Kind::close, .payload = std::move(reason), .close_code = code};
}
WsAction WsAction::drop() { return {.kind = Kind::drop}; }
WsAction WsAction::go_silent() { return {.kind = Kind::go_silent}; }
WsAction WsAction::hold(Gate gate) { return {.kind = Kind::hold, .gate = gate}; }
WsAction WsAction::pause(std::chrono::milliseconds delay) { return {.kind = Kind::pause, .delay = delay}; }
WsAction WsAction::raw(std::string bytes) { return {.kind = Kind::raw, .payload = std::move(bytes)}; }
WsAction WsAction::stop_reading() { return {.kind = Kind::stop_reading}; }

WsUpgrade WsUpgrade::accept(std::vector<WsAction> then) { return {.then = std::move(then)}; }
WsUpgrade WsUpgrade::refuse(int status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

struct WsServer::Impl {
  Options options;
  std::optional<asio::ssl::context> tls;

  // Guards the handlers and records below, down to `tcp_connections`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  WsUpgradeHandler upgrade_handler;
  WsFrameHandler frame_handler;
  std::vector<WsHandshake> handshakes;
  std::vector<WsFrame> frames;
  // Ids whose upgrade was accepted, in that order. Ids number TCP connections, so there can be
  // gaps: if connection 1 is refused and 2 accepted, this holds just 2.
  std::vector<std::uint64_t> accepted;
  std::set<std::uint64_t> closed;
  std::uint64_t tcp_connections = 0;

  // Server thread only.
  std::map<std::uint64_t, std::shared_ptr<SessionBase>> sessions;

  // Last member: stopped first, while everything the sessions use is still alive.
  detail::ServerLoop loop;

  explicit Impl(Options o) : options(std::move(o)) {
    if (options.tls) tls.emplace(detail::make_server_tls(options.identity));
  }

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into it.
    changed.notify_all();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds cap, Pred pred) const {
    std::unique_lock lock(mutex);
    // The predicate runs under the lock and is tested before the first wait, so a condition that
    // already holds returns true at once. False means that `cap` ran out.
    return changed.wait_for(lock, cap, pred);
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(detail::tcp::socket socket, std::uint64_t id);
  template <class Stream>
  asio::awaitable<void> upgrade(std::shared_ptr<Session<Stream>> session);
  template <class Stream>
  asio::awaitable<void> read_frames(std::shared_ptr<Session<Stream>> session, std::string inbox);
  template <class Stream>
  asio::awaitable<void> send_frames(std::shared_ptr<Session<Stream>> session);
  asio::awaitable<void> run_script(std::shared_ptr<SessionBase> session);
  template <class Stream>
  asio::awaitable<void> close_after_flush(std::shared_ptr<Session<Stream>> session);
  void deliver(SessionBase& session, WsFrame frame);
};

asio::awaitable<void> WsServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor().async_accept(use_tuple);
    // An aborted accept means the acceptor was shut down, so the loop ends. Other errors concern
    // one incoming connection, and the server goes on accepting.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    std::uint64_t id = 0;
    update([&] { id = ++tcp_connections; });
    // Each connection gets its own coroutine, so a slow one does not hold up the next accept. The
    // empty handler swallows an exception, such as one thrown by a test's handler, which then ends
    // only that connection.
    asio::co_spawn(loop.context(), serve_connection(std::move(socket), id), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> WsServer::Impl::serve_connection(detail::tcp::socket socket, std::uint64_t id) {
  beast::error_code ignored;
  socket.set_option(detail::tcp::no_delay(true), ignored);
  // Fetched before the socket is moved into its stream below.
  auto executor = socket.get_executor();
  if (!tls) {
    co_await upgrade(std::make_shared<Session<detail::PlainStream>>(
        executor, id, detail::PlainStream(std::move(socket))));
    co_return;
  }
  auto session = std::make_shared<Session<detail::TlsStream>>(
      executor, id, detail::TlsStream(detail::PlainStream(std::move(socket)), *tls));
  // Limits a client that connects and never completes TLS. The limit is lifted afterwards because
  // a session may rightly stay idle, for example while a gate is held.
  beast::get_lowest_layer(session->stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await session->stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  beast::get_lowest_layer(session->stream).expires_never();
  co_await upgrade(session);
}

template <class Stream>
asio::awaitable<void> WsServer::Impl::upgrade(std::shared_ptr<Session<Stream>> session) {
  // The read may take in more than the request, such as frames the client sent right behind it.
  // Those bytes stay here and go to read_frames as its first input.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  auto [ec, n] = co_await http::async_read(session->stream, buffer, parser, use_tuple);
  if (ec) co_return;
  const auto& request = parser.get();

  WsHandshake handshake;
  handshake.connection_id = session->id;
  handshake.tls = tls.has_value();
  handshake.method = std::string(request.method_string());
  handshake.target = std::string(request.target());
  for (const auto& field : request)
    handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  WsUpgradeHandler handler;
  // Recorded before the request is judged, so tests can look at invalid upgrades too. The handler
  // is copied out and called without the lock, because it may itself call accessors such as
  // frames(), and the mutex is not recursive.
  update([&] {
    handshakes.push_back(handshake);
    handler = upgrade_handler;
  });

  WsUpgrade answer = handler ? handler(handshake) : WsUpgrade::accept();
  // The handshake is on record by now, so a test can wait for it, check the client's state and
  // only then open the gate.
  if (answer.hold) co_await detail::wait_for_gate(*answer.hold);
  if (answer.raw) {
    auto [wec, wn] = co_await asio::async_write(session->stream, asio::buffer(*answer.raw), use_tuple);
    char sink[4096];
    // Reads and discards until the client closes or fails. Closing with unread input could reset
    // the connection and cost the client the raw answer.
    while (!wec) {
      auto [rec, rn] = co_await session->stream.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
    session->drop_tcp();
    co_return;
  }

  auto key = handshake.header("Sec-WebSocket-Key");
  bool valid = request.method() == http::verb::get && key && !key->empty() &&
               has_token(handshake.header("Upgrade").value_or(""), "websocket") &&
               has_token(handshake.header("Connection").value_or(""), "upgrade") &&
               handshake.header("Sec-WebSocket-Version") == "13";
  // Overrides a handler that accepted a malformed request: version "8" instead of "13" gets a 400.
  // A refusal chosen by the handler stands whatever the request looks like.
  if (answer.status == 101 && !valid) answer = WsUpgrade::refuse(400, "not a WebSocket upgrade");

  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     detail::reason_phrase(answer.status) + "\r\n";
  // `key` can be dereferenced here because a status still at 101 implies `valid`, which requires a
  // non-empty key.
  if (answer.status == 101)
    head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            detail::ws_accept_key(*key) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (answer.status != 101)
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
            answer.body;
  else
    head += "\r\n";
  // Refused connections leave here and enter none of `accepted`, `sessions` and `closed`, so
  // waiting for one to close runs to its cap.
  if (answer.status != 101) {
    auto [wec, wn] = co_await asio::async_write(session->stream, asio::buffer(head), use_tuple);
    if (!wec) co_await detail::close_gracefully(session->stream);
    co_return;
  }

  // Registered before the 101 goes out, so a test that sees its client connected also finds the
  // connection here. Steps queue meanwhile; the sender starts after the 101 is written.
  update([&] { accepted.push_back(session->id); });
  sessions[session->id] = session;
  for (auto& step : answer.then) session->script.push_back(std::move(step));
  auto [wec, wn] = co_await asio::async_write(session->stream, asio::buffer(head), use_tuple);
  // A failed write skips to the cleanup below, so an id listed in `accepted` still reaches
  // `closed`.
  if (!wec) {
    asio::co_spawn(loop.context(), send_frames(session), [](std::exception_ptr) {});
    asio::co_spawn(loop.context(), run_script(session), [](std::exception_ptr) {});
    auto leftover = buffer.data();
    co_await read_frames(session, std::string(static_cast<const char*>(leftover.data()), leftover.size()));
  }

  // Set before notify(), so that the sender and scripter see it when they wake and leave. Each
  // holds its own shared_ptr, which keeps the session alive until then. `closed` is published
  // last: once a test sees the id there, act() no longer finds the session.
  session->ended = true;
  session->notify();
  session->drop_tcp();
  sessions.erase(session->id);
  update([&] { closed.insert(session->id); });
}

// Records the frame and then lets the test's handler answer it. As in upgrade(), the handler is
// copied under the lock and called outside it.
void WsServer::Impl::deliver(SessionBase& session, WsFrame frame) {
  WsFrameHandler handler;
  update([&] {
    frames.push_back(frame);
    handler = frame_handler;
  });
  if (session.silent || !handler) return;
  // Appended behind steps still waiting, so an unfinished hold or pause delays these answers as
  // well.
  for (auto& step : handler(frame)) session.script.push_back(std::move(step));
  session.notify();
}

// Takes frames out of `inbox` one at a time and touches the socket only when no complete frame is
// left, so several frames from one read are all handled in order. Returning ends the session,
// because upgrade() does the cleanup after it.
template <class Stream>
asio::awaitable<void> WsServer::Impl::read_frames(std::shared_ptr<Session<Stream>> session,
                                                   std::string inbox) {
  std::optional<WsFrame::Kind> partial_kind;  // a fragmented message in progress
  std::string partial;
  char chunk[16 * 1024];
  for (;;) {
    detail::WsRawFrame raw;
    std::size_t consumed = 0;
    auto parsed = detail::ws_parse_frame(inbox, options.message_limit, raw, consumed);
    if (parsed == detail::WsParse::need_more) {
      while (session->reading_stopped && !session->ended) co_await session->changed();
      if (session->ended) co_return;
      auto [ec, n] = co_await session->stream.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) co_return;  // the client went away, or a step dropped the connection
      inbox.append(chunk, n);
      continue;
    }
    // A provisional verdict: 1009 for too big, 1002 for a protocol error. A parsed frame resets it
    // to 0, and the cases below may set it again; a value left after the switch closes the
    // connection with that code.
    std::uint16_t fail_code = parsed == detail::WsParse::too_big ? 1009 : 1002;
    if (parsed == detail::WsParse::frame) {
      inbox.erase(0, consumed);
      fail_code = 0;
      switch (raw.opcode) {
        case WsOpcode::text:
        case WsOpcode::binary: {
          auto kind = raw.opcode == WsOpcode::text ? WsFrame::Kind::text : WsFrame::Kind::binary;
          // A new text or binary frame may not start while a fragmented message is open. Control
          // frames may come between fragments, so the ping and pong cases leave `partial` alone.
          if (partial_kind) {
            fail_code = 1002;
          } else if (raw.fin) {
            deliver(*session, {.connection_id = session->id, .kind = kind, .payload = std::move(raw.payload)});
          } else {
            partial_kind = kind;
            partial = std::move(raw.payload);
          }
          break;
        }
        case WsOpcode::continuation:
          if (!partial_kind) {
            fail_code = 1002;
          } else if (partial.size() + raw.payload.size() > options.message_limit) {
            // The parser limits single frames; this limits their sum. With a limit of 10,
            // fragments of 6 and 5 bytes each pass, but 11 together do not.
            fail_code = 1009;
          } else {
            partial += raw.payload;
            if (raw.fin) {
              deliver(*session, {.connection_id = session->id, .kind = *partial_kind, .payload = std::move(partial)});
              partial_kind.reset();
              partial.clear();
            }
          }
          break;
        case WsOpcode::ping:
          // Queued before deliver(), so the pong precedes anything the handler sends in reply. It
          // also has to come before the payload is moved away.
          if (!session->silent) session->send(WsOpcode::pong, raw.payload);
          deliver(*session, {.connection_id = session->id, .kind = WsFrame::Kind::ping, .payload = std::move(raw.payload)});
          break;
        case WsOpcode::pong:
          deliver(*session, {.connection_id = session->id, .kind = WsFrame::Kind::pong, .payload = std::move(raw.payload)});
          break;
        case WsOpcode::close: {
          // A close payload is either empty or starts with a two-byte code, so a single byte is a
          // protocol error.
          if (raw.payload.size() == 1) {
            fail_code = 1002;
            break;
          }
          WsFrame frame{.connection_id = session->id, .kind = WsFrame::Kind::close};
          if (raw.payload.size() >= 2) {
            // The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. Without the
            // unsigned casts, 0xE8 could be sign-extended and spoil the upper bits.
            frame.close_code = static_cast<std::uint16_t>(
                (static_cast<std::uint8_t>(raw.payload[0]) << 8) | static_cast<std::uint8_t>(raw.payload[1]));
            frame.payload = raw.payload.substr(2);
          }
          // Saved because `frame` is moved away on the next line.
          auto code = frame.close_code;
          // The handler's steps only queue here, and the scripter cannot run until this coroutine
          // suspends. The reply below is therefore first, and a close step from the handler is
          // skipped through `close_sent`.
          deliver(*session, std::move(frame));
          if (session->silent) break;  // no answer: the client has to give up on its own
          if (!session->close_sent) {
            // Answer with the same code, as a conforming peer does.
            session->close_sent = true;
            session->send(WsOpcode::close, code ? detail::ws_close_payload(*code, "") : std::string());
          }
          co_await close_after_flush(session);
          co_return;
        }
      }
    }
    if (fail_code) {
      if (!session->close_sent) {
        session->close_sent = true;
        session->send(WsOpcode::close, detail::ws_close_payload(fail_code, ""));
      }
      co_await close_after_flush(session);
      co_return;
    }
  }
}

// Lets the sender finish before the connection goes down, so that a close frame queued just before
// this call still reaches the client. It waits for an empty outbox and for the frame in flight.
template <class Stream>
asio::awaitable<void> WsServer::Impl::close_after_flush(std::shared_ptr<Session<Stream>> session) {
  while ((!session->outbox.empty() || session->writing) && !session->ended) co_await session->changed();
  co_await detail::close_gracefully(session->stream);
}

// Keeps all frame writes in one coroutine, because a stream allows only one async_write at a time;
// overlapping writes would mix their bytes.
template <class Stream>
asio::awaitable<void> WsServer::Impl::send_frames(std::shared_ptr<Session<Stream>> session) {
  for (;;) {
    while (session->outbox.empty() && !session->ended) co_await session->changed();
    if (session->ended) co_return;
    // Moved into a local because asio::buffer only points at the bytes, which must stay put until
    // the write completes.
    std::string frame = std::move(session->outbox.front());
    session->outbox.pop_front();
    session->writing = true;
    auto [ec, n] = co_await asio::async_write(session->stream, asio::buffer(frame), use_tuple);
    session->writing = false;
    // Wakes close_after_flush, which may be waiting for this last frame.
    session->notify();
    if (ec) {
      session->drop_tcp();  // the reader sees it and ends the session
      co_return;
    }
  }
}

// Runs the steps strictly in order. Send steps only queue a frame and finish at once; hold and
// pause are the steps that suspend, and they hold back the script but not the reader, which goes
// on answering pings.
asio::awaitable<void> WsServer::Impl::run_script(std::shared_ptr<SessionBase> session) {
  for (;;) {
    while (session->script.empty() && !session->ended) co_await session->changed();
    if (session->ended) co_return;
    WsAction step = std::move(session->script.front());
    session->script.pop_front();
    switch (step.kind) {
      case WsAction::Kind::text: session->send(WsOpcode::text, step.payload); break;
      case WsAction::Kind::binary: session->send(WsOpcode::binary, step.payload); break;
      case WsAction::Kind::ping: session->send(WsOpcode::ping, step.payload); break;
      case WsAction::Kind::pong: session->send(WsOpcode::pong, step.payload); break;
      case WsAction::Kind::close:
        // A close frame is already queued or sent, perhaps as the reader's reply, and a second one
        // would break the protocol.
        if (session->close_sent) break;
        session->close_sent = true;
        session->send(WsOpcode::close, detail::ws_close_payload(step.close_code, step.payload));
        // A client that never answers the close does not keep the connection.
        asio::co_spawn(
            session->signal.get_executor(),
            [](std::shared_ptr<SessionBase> s) -> asio::awaitable<void> {
              // Waits in a coroutine of its own so that later steps are not delayed. The session
              // comes in as a parameter, which the coroutine keeps, whereas a capture would die
              // with the temporary lambda.
              co_await detail::pause(std::chrono::duration_cast<std::chrono::milliseconds>(detail::close_grace));
              if (!s->ended) s->drop_tcp();
            }(session),
            [](std::exception_ptr) {});
        break;
      case WsAction::Kind::drop: session->drop_tcp(); break;
      case WsAction::Kind::go_silent: session->silent = true; break;
      case WsAction::Kind::raw:
        // Skips ws_encode_frame so that a test can send malformed bytes, but still uses the outbox
        // to keep their place among the other frames.
        session->outbox.push_back(step.payload);
        session->notify();
        break;
      case WsAction::Kind::stop_reading:
        session->reading_stopped = true;
        session->notify();
        break;
      case WsAction::Kind::hold:
        // Polled rather than awaited, so the hold also ends when the session does. A step without
        // a gate passes straight through.
        while (step.gate && !step.gate->is_open() && !session->ended)
          co_await detail::pause(detail::gate_poll_interval);
        break;
      case WsAction::Kind::pause: co_await detail::pause(step.delay); break;
    }
  }
}

WsServer::Options WsServer::wss(CertifiedKey identity) {
  Options options;
  options.tls = true;
  options.identity = std::move(identity);
  return options;
}

WsServer::WsServer() : WsServer(Options{}) {}

WsServer::WsServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Creating the coroutine runs none of its body; accepting begins once the loop runs it.
  impl_->loop.start(impl_->accept_loop());
}

// A test may have called stop() already, so every step in there has to tolerate a second call.
WsServer::~WsServer() { stop(); }

void WsServer::stop() {
  impl_->loop.halt();
  // `sessions` is otherwise touched only on the server thread, so this has to stay after halt().
  impl_->sessions.clear();
  impl_->loop.stop();
}

std::uint16_t WsServer::port() const { return impl_->loop.port(); }
bool WsServer::tls() const { return impl_->options.tls; }

std::string WsServer::url(std::string_view target, std::string_view host) const {
  return std::string(tls() ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(target);
}

void WsServer::on_upgrade(WsUpgradeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Applies to upgrades that have not yet copied the handler; one already past that point keeps
  // the old one.
  impl_->upgrade_handler = std::move(handler);
}

void WsServer::on_frame(WsFrameHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->frame_handler = std::move(handler);
}

void WsServer::echo() {
  // Replaces any earlier frame handler. Control frames give no steps here because the reader
  // answers pings and closes by itself.
  on_frame([](const WsFrame& frame) -> std::vector<WsAction> {
    if (frame.kind == WsFrame::Kind::text) return {WsAction::text(frame.payload)};
    if (frame.kind == WsFrame::Kind::binary) return {WsAction::binary(frame.payload)};
    return {};
  });
}

// Hands the steps to the server thread and waits until they are queued. It must not be called from
// an upgrade or frame handler: those run on the server thread, which would then be waiting for
// itself.
bool WsServer::act(std::uint64_t connection_id, std::vector<WsAction> actions) {
  if (impl_->loop.stopped()) return false;
  std::promise<bool> queued;
  auto result = queued.get_future();
  asio::post(impl_->loop.context(), [impl = impl_.get(), connection_id, actions = std::move(actions),
                                     queued = std::move(queued)]() mutable {
    auto found = impl->sessions.find(connection_id);
    // Also the result for an id that was refused, has not finished its upgrade or has already
    // closed.
    if (found == impl->sessions.end() || found->second->ended) {
      queued.set_value(false);
      return;
    }
    for (auto& step : actions) found->second->script.push_back(std::move(step));
    found->second->notify();
    // True says the steps are in the script, not that they have run or reached the client.
    queued.set_value(true);
  });
  if (result.wait_for(default_wait_cap) != std::future_status::ready) return false;
  try {
    return result.get();
  } catch (const std::future_error&) {  // the server stopped before it ran
    return false;
  }
}

bool WsServer::send_text(std::uint64_t id, std::string data) { return act(id, {WsAction::text(std::move(data))}); }
bool WsServer::send_binary(std::uint64_t id, std::string data) { return act(id, {WsAction::binary(std::move(data))}); }
bool WsServer::ping(std::uint64_t id, std::string data) { return act(id, {WsAction::ping(std::move(data))}); }
bool WsServer::close(std::uint64_t id, std::uint16_t code, std::string reason) {
  return act(id, {WsAction::close(code, std::move(reason))});
}
// Takes its turn in the script like other steps, so a hold or pause ahead of it delays the drop.
bool WsServer::drop(std::uint64_t id) { return act(id, {WsAction::drop()}); }
bool WsServer::go_silent(std::uint64_t id) { return act(id, {WsAction::go_silent()}); }

std::vector<WsHandshake> WsServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, since the server thread may append while the caller reads.
  return impl_->handshakes;
}

std::vector<WsFrame> WsServer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<WsFrame> WsServer::frames(std::uint64_t connection_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WsFrame> out;
  for (const auto& frame : impl_->frames)
    if (frame.connection_id == connection_id) out.push_back(frame);
  return out;
}

std::vector<std::uint64_t> WsServer::connection_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t WsServer::connection_count() const {
  // Counts accepted upgrades, not TCP connections: a failed TLS handshake or a refusal does not
  // add to it.
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted.size();
}

bool WsServer::is_closed(std::uint64_t connection_id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed.count(connection_id) > 0;
}

bool WsServer::wait_for_handshakes(std::size_t count, std::chrono::milliseconds cap) const {
  return impl_->wait(cap, [&] { return impl_->handshakes.size() >= count; });
}

bool WsServer::wait_for_connections(std::size_t count, std::chrono::milliseconds cap) const {
  return impl_->wait(cap, [&] { return impl_->accepted.size() >= count; });
}

bool WsServer::wait_for_frames(std::size_t count, std::chrono::milliseconds cap) const {
  // Counts every frame since the server was made, over all connections and including pings, pongs
  // and closes. To wait for one more, pass the current size plus one.
  return impl_->wait(cap, [&] { return impl_->frames.size() >= count; });
}

bool WsServer::wait_for_closed(std::uint64_t connection_id, std::chrono::milliseconds cap) const {
  // Ids are not reused and stay in `closed`, so this also succeeds when the connection ended
  // before the call.
  return impl_->wait(cap, [&] { return impl_->closed.count(connection_id) > 0; });
}

}  // namespace mc::testing
