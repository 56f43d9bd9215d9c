// Private: the connected WebSocket behind `WsStream`, and its Beast implementation. Only the
// transport's .cpp files and tests include this (Beast is heavy).
//
// Every call is made from the transport task's strand. One `read` and one write operation may be
// outstanding at a time (Beast's rule); the task never starts a second write before the first has
// finished. Beast answers pings and the peer's close by itself while a read is outstanding; the
// control callback shows the task every control frame as it passes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/runtime/poll.h"
#include "engine/ws/transport/frame_buffers.h"
#include "engine/ws/transport/framed_layer.h"
#include "engine/ws/transport/message.h"
#include "engine/ws/transport/transport.h"

namespace engine::ws::transport {

// The largest message the engine takes from a peer. Beast checks each frame's announced length
// against it before reading the payload.
inline constexpr std::size_t read_message_max = std::size_t{64} << 20;
// The read buffer kept between messages; one grown past it is released after its message.
inline constexpr std::size_t kept_buffer_capacity = std::size_t{64} << 10;

struct ReadResult {
  enum class Kind : std::uint8_t { Text, Binary, Closed, Error };
  Kind kind = Kind::Error;
  std::string data;                 // Text, Binary
  std::optional<CloseFrame> close;  // Closed: the peer's close frame, when it had a code
  std::string error;                // Error: the client's text
};

enum class ControlKind : std::uint8_t { Ping, Pong, Close };
using ControlCallback = std::function<void(ControlKind kind, std::string_view payload)>;
using ReadCallback = std::move_only_function<void(ReadResult)>;
using WriteCallback = std::move_only_function<void(std::optional<std::string> error)>;

class WsSocket {
 public:
  virtual ~WsSocket() = default;
  // The next message. After Closed or Error the socket is done: never read again.
  virtual runtime::Task<ReadResult> read() = 0;
  // The same read without a coroutine: `done` gets the message on the bound executor (see
  // `bind_executor`). The transport task reads this way, so that a message reaches it with no
  // hand-off between the read and the task.
  virtual void start_read(ReadCallback done) = 0;
  // The next message when it is already in memory and can be had without waiting (a binary
  // message of one frame, after a completed read, no read outstanding); false otherwise, and then
  // nothing was read.
  virtual bool read_buffered(ReadResult& out) {
    (void)out;
    return false;
  }
  // Writes a text, binary, ping or pong message; the error text, or nothing on success.
  virtual runtime::Task<std::optional<std::string>> write(const WsMessage& message) = 0;
  // The same write without a coroutine: the socket keeps the message until the write has ended,
  // and `done` gets the outcome on the bound executor. The transport writes this way, so that a
  // message can go out from whichever handler has it, with no hand-off to the task.
  virtual void start_write(WsMessage message, WriteCallback done) = 0;
  // While held, the messages written are kept below the WebSocket stream and reported written;
  // the first write after the hold ends sends them with its own. A socket that cannot hold
  // writes each at once.
  virtual void hold_writes(bool /*hold*/) {}
  // Starts the closing handshake: the close frame is handed to the socket now; the reply is not
  // waited for (the task's end shuts the socket).
  virtual void start_close(const std::optional<CloseFrame>& frame) = 0;
  // Closes the TCP socket at once; every outstanding operation then completes with an error.
  virtual void shutdown() = 0;
  virtual void set_control_callback(ControlCallback callback) = 0;
  // The task's strand: operations that the task starts without awaiting complete there.
  virtual void bind_executor(boost::asio::any_io_executor executor) = 0;
};

namespace detail {

template <class Lowest>
void close_lowest(Lowest& lowest) {
  if constexpr (requires(boost::system::error_code& ec) { lowest.close(ec); }) {
    boost::system::error_code ec;
    lowest.close(ec);
  } else {
    lowest.close();
  }
}

}  // namespace detail

template <class NextLayer>
class BeastSocket final : public WsSocket {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  template <class... Args>
  explicit BeastSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(read_message_max);
    ws_.auto_fragment(false);
  }

  Stream& ws() noexcept { return ws_; }
  // Keeps `thing` (the TLS context) alive as long as the socket.
  void hold(std::shared_ptr<void> thing) { held_ = std::move(thing); }

  runtime::Task<ReadResult> read() override {
    namespace asio = boost::asio;
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    co_return read_result(ec);
  }

  bool read_buffered(ReadResult& out) override {
    if constexpr (requires(NextLayer& n, std::string& s) {
                    n.simple_frame_ready(std::uint64_t{0});
                    n.take_simple_frame(s);
                    n.fill_from_memory();
                  }) {
      if (closing_ || !ws_.is_open()) return false;
      auto& layer = ws_.next_layer();
      // Records still encrypted are taken only with no write in flight: decrypting may have to
      // answer the peer, and that answer must not cut into a write.
      while (!layer.simple_frame_ready(read_message_max))
        if (writes_ != 0 || !layer.fill_from_memory()) return false;
      out.kind = ReadResult::Kind::Binary;
      out.close.reset();
      out.error.clear();
      // The message before was moved on: its storage went with it.
      if (out.data.capacity() <= std::string().capacity()) out.data = take_frame_buffer();
      layer.take_simple_frame(out.data);
      return true;
    } else {
      (void)out;
      return false;
    }
  }

  void start_read(ReadCallback done) override {
    buffer_.clear();
    ws_.async_read(buffer_, boost::asio::bind_executor(executor_, [this, done = std::move(done)](
                                                                     boost::system::error_code ec, std::size_t) mutable {
                     done(read_result(ec));
                   }));
  }

  runtime::Task<std::optional<std::string>> write(const WsMessage& m) override {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto buffer = asio::buffer(m.payload);
    switch (m.kind) {
      case WsMessage::Kind::Text:
      case WsMessage::Kind::Binary: {
        ws_.text(m.kind == WsMessage::Kind::Text);
        ++writes_;
        auto [e, n] = co_await ws_.async_write(buffer, asio::as_tuple(asio::use_awaitable));
        --writes_;
        ec = e;
        break;
      }
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong: {
        if (m.payload.size() > 125) co_return std::string("control frame payload over 125 bytes");
        boost::beast::websocket::ping_data data(m.payload.data(), m.payload.size());
        ++writes_;
        if (m.kind == WsMessage::Kind::Ping) {
          auto [e] = co_await ws_.async_ping(data, asio::as_tuple(asio::use_awaitable));
          ec = e;
        } else {
          auto [e] = co_await ws_.async_pong(data, asio::as_tuple(asio::use_awaitable));
          ec = e;
        }
        --writes_;
        break;
      }
      case WsMessage::Kind::Close:
        start_close(m.close);
        co_return std::nullopt;
    }
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  void hold_writes(bool hold) override {
    if constexpr (requires(NextLayer& n) { n.hold_writes(true); }) ws_.next_layer().hold_writes(hold);
  }

  void start_write(WsMessage m, WriteCallback done) override {
    namespace asio = boost::asio;
    writing_ = std::move(m);
    auto finish = [this, done = std::move(done)](boost::system::error_code ec, auto&&...) mutable {
      --writes_;
      std::string().swap(writing_.payload);
      if (ec) done(ec.message());
      else done(std::nullopt);
    };
    switch (writing_.kind) {
      case WsMessage::Kind::Text:
      case WsMessage::Kind::Binary:
        ws_.text(writing_.kind == WsMessage::Kind::Text);
        ++writes_;
        ws_.async_write(asio::buffer(writing_.payload), asio::bind_executor(executor_, std::move(finish)));
        return;
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong: {
        if (writing_.payload.size() > 125) {
          // Still a completion of its own, never inside the call.
          asio::post(executor_, [done = std::move(done)]() mutable { done(std::string("control frame payload over 125 bytes")); });
          return;
        }
        boost::beast::websocket::ping_data data(writing_.payload.data(), writing_.payload.size());
        ++writes_;
        if (writing_.kind == WsMessage::Kind::Ping) ws_.async_ping(data, asio::bind_executor(executor_, std::move(finish)));
        else ws_.async_pong(data, asio::bind_executor(executor_, std::move(finish)));
        return;
      }
      case WsMessage::Kind::Close:
        start_close(writing_.close);
        asio::post(executor_, [done = std::move(done)]() mutable { done(std::nullopt); });
        return;
    }
  }

  void start_close(const std::optional<CloseFrame>& frame) override {
    closing_ = true;
    boost::beast::websocket::close_reason reason;
    if (frame) {
      reason.code = frame->code;
      reason.reason = frame->reason.substr(0, 123);
    }
    // The completion is of no interest: the frame is written first, then Beast waits for the
    // peer's close, which our own read sees; the task's end shuts the socket either way.
    ws_.async_close(reason, boost::asio::bind_executor(executor_, [](boost::system::error_code) {}));
  }

  void shutdown() override { detail::close_lowest(boost::beast::get_lowest_layer(ws_)); }

  void bind_executor(boost::asio::any_io_executor executor) override { executor_ = std::move(executor); }

  void set_control_callback(ControlCallback callback) override {
    if (!callback) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback([cb = std::move(callback)](boost::beast::websocket::frame_type kind, std::string_view payload) {
      switch (kind) {
        case boost::beast::websocket::frame_type::ping: cb(ControlKind::Ping, payload); break;
        case boost::beast::websocket::frame_type::pong: cb(ControlKind::Pong, payload); break;
        case boost::beast::websocket::frame_type::close: cb(ControlKind::Close, payload); break;
      }
    });
  }

 private:
  // The outcome of the read that has just completed with `ec`.
  ReadResult read_result(boost::system::error_code ec) {
    ReadResult r;
    if (!ec) {
      r.kind = ws_.got_text() ? ReadResult::Kind::Text : ReadResult::Kind::Binary;
      const auto bytes = buffer_.data();
      // A binary frame's storage comes back once its bytes are used (frame_buffers.h); a text
      // message's consumer may keep it, so it gets storage of its own size.
      if (r.kind == ReadResult::Kind::Binary) r.data = take_frame_buffer();
      r.data.assign(static_cast<const char*>(bytes.data()), bytes.size());
      buffer_.clear();
      // A buffer grown by a large message is given back; an ordinary one is kept for the next
      // read instead of being freed and allocated again for every message.
      if (buffer_.capacity() > kept_buffer_capacity) buffer_.shrink_to_fit();
      return r;
    }
    if (ec == boost::beast::websocket::error::closed) {
      r.kind = ReadResult::Kind::Closed;
      const auto& reason = ws_.reason();
      if (reason.code != boost::beast::websocket::close_code::none)
        r.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
      return r;
    }
    r.kind = ReadResult::Kind::Error;
    r.error = ec.message();
    return r;
  }

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  WsMessage writing_;  // the message of the write in progress (`start_write`)
  int writes_ = 0;      // writes started and not ended
  bool closing_ = false;  // our close frame is on its way: the stream reads and writes for it
  boost::asio::any_io_executor executor_ = ws_.get_executor();
  std::shared_ptr<void> held_;
};

}  // namespace engine::ws::transport
