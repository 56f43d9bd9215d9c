// Private: the layer between a WebSocket stream and its socket (or TLS stream) that reads in large
// pieces and knows where the frames end. Only socket_impl.h and tests include this.
//
// Beast reads a message through a chain of asynchronous operations, and pays for that chain once
// for every message, even when the message is already in memory. This layer reads as much as the
// socket has (up to `framed_buffer_size`) and hands it on to the WebSocket stream never past the
// end of the frame being read, so that between messages the stream holds nothing of the next
// one. Then `simple_frame_ready` can tell for certain that the next message is a whole frame in
// this layer's buffer, and the stream may read it without waiting and without any write (no
// control frame, nothing the stream would answer with a close).
//
// The bytes before the first frame (the handshake's answer) are handed on no further than the
// blank line that ends the answer's header.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace engine::ws::transport {

inline constexpr std::size_t framed_buffer_size = std::size_t{64} << 10;

// Where a byte stream stands in the WebSocket framing, moved forward over the bytes handed on.
struct FrameTracker {
  bool answer = true;                 // still in the handshake's answer
  std::uint8_t blank_line = 0;        // of "\r\n\r\n" seen so far (answer)
  std::array<unsigned char, 14> header{};
  std::uint8_t header_got = 0;        // bytes of the header being read
  std::uint64_t payload_left = 0;     // of the frame whose header is read

  static std::size_t header_size(unsigned char b1) {
    const unsigned len = b1 & 0x7f;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
  }
  static std::uint64_t payload_size(const unsigned char* h) {
    const unsigned len = h[1] & 0x7f;
    if (len < 126) return len;
    std::uint64_t v = 0;
    const int n = len == 126 ? 2 : 8;
    for (int i = 0; i < n; ++i) v = (v << 8) | h[2 + i];
    return v;
  }

  bool at_frame_start() const noexcept { return !answer && header_got == 0 && payload_left == 0; }

  // Moves over at most `n` bytes of `p` and stops right after the end of a frame (or of the
  // answer's header); returns how many bytes it moved over.
  std::size_t advance(const unsigned char* p, std::size_t n) {
    std::size_t used = 0;
    while (used < n) {
      if (answer) {
        const unsigned char c = p[used++];
        if (c == '\r') blank_line = blank_line == 2 ? 3 : 1;
        else if (c == '\n') blank_line = blank_line == 1 ? 2 : blank_line == 3 ? 4 : 0;
        else blank_line = 0;
        if (blank_line == 4) {
          answer = false;
          return used;
        }
        continue;
      }
      if (payload_left > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, n - used));
        used += k;
        payload_left -= k;
        if (payload_left == 0) return used;
        continue;
      }
      header[header_got++] = p[used++];
      if (header_got >= 2 && header_got == header_size(header[1])) {
        payload_left = payload_size(header.data());
        header_got = 0;
        if (payload_left == 0) return used;
      }
    }
    return used;
  }
};

template <class NextLayer>
class FramedLayer {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit FramedLayer(Args&&... args)
      : next_(std::forward<Args>(args)...), buffer_(std::make_unique<unsigned char[]>(framed_buffer_size)) {}

  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // True when the next message is one whole unmasked, unfragmented binary frame of at most `max`
  // bytes in the buffer, with nothing of it handed on yet: the WebSocket stream reads it from
  // memory, and it holds nothing the stream would answer or fail on.
  bool simple_frame_ready(std::uint64_t max) const noexcept {
    if (lost_ || !tracker_.at_frame_start()) return false;
    const std::size_t have = end_ - begin_;
    if (have < 2) return false;
    const unsigned char* h = buffer_.get() + begin_;
    const unsigned b0 = h[0];
    const unsigned b1 = h[1];
    if (b0 != 0x82 || (b1 & 0x80)) return false;  // FIN, no reserved bits, binary; not masked
    const std::size_t hs = FrameTracker::header_size(static_cast<unsigned char>(b1));
    if (have < hs) return false;
    const std::uint64_t len = FrameTracker::payload_size(h);
    // The shortest form of the length only, as the stream demands.
    if ((b1 & 0x7f) == 126 && len < 126) return false;
    if ((b1 & 0x7f) == 127 && (len <= 0xffff || (len >> 63) != 0)) return false;
    return len <= max && have - hs >= len;
  }

  // After a successful handshake: the answer must have ended at its blank line. Should the
  // stream have taken it otherwise, where the frames begin is not known here, and the layer only
  // passes bytes on from now on.
  void handshake_done() noexcept {
    if (tracker_.answer) lost_ = true;
  }

  // Takes the frame that `simple_frame_ready` found: its payload into `out`, past the stream,
  // which holds nothing between messages and so stays where it was (at a message's start).
  void take_simple_frame(std::string& out) {
    const unsigned char* h = buffer_.get() + begin_;
    const std::size_t hs = FrameTracker::header_size(h[1]);
    const auto len = static_cast<std::size_t>(FrameTracker::payload_size(h));
    out.assign(reinterpret_cast<const char*>(h + hs), len);
    tracker_.advance(h, hs + len);
    begin_ += hs + len;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Takes into the buffer what the layer below holds already decrypted or readable without the
  // socket: the TLS records that arrived with the last read. False when nothing came.
  bool fill_from_memory() {
    if constexpr (requires(NextLayer& n) {
                    { n.native_handle() } -> std::convertible_to<SSL*>;
                    n.next_layer().non_blocking(true);
                  }) {
      SSL* ssl = next_.native_handle();
      if (!ssl || !record_waiting(ssl)) return false;
      compact();
      if (end_ == framed_buffer_size) return false;
      boost::system::error_code ec;
      // A record that does not give data (or wants the socket after all) must not hold the
      // thread: the socket answers "would block" instead of waiting.
      if (!non_blocking_set_) {
        next_.next_layer().non_blocking(true, ec);
        if (ec) return false;
        non_blocking_set_ = true;
      }
      const std::size_t n = next_.read_some(boost::asio::buffer(buffer_.get() + end_, framed_buffer_size - end_), ec);
      end_ += n;
      return n > 0;
    } else {
      return false;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (begin_ == end_) {
      begin_ = end_ = 0;
      const std::size_t n = next_.read_some(boost::asio::buffer(buffer_.get(), framed_buffer_size), ec);
      end_ = n;
      if (n == 0) return 0;
      ec = {};
    }
    return hand_on(buffers);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(buffers);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (begin_ != end_) {
            // Never inside the call: the completion goes through the handler's executor.
            const std::size_t n = hand_on(buffers);
            auto ex = boost::asio::get_associated_executor(handler, get_executor());
            boost::asio::post(ex, boost::asio::append(std::move(handler), boost::system::error_code(), n));
            return;
          }
          begin_ = end_ = 0;
          next_.async_read_some(boost::asio::buffer(buffer_.get(), framed_buffer_size),
                                ReadOp<MutableBuffers, decltype(handler)>{{}, this, buffers, std::move(handler)});
        },
        token, buffers);
  }

  // While held, what the stream writes is kept here and reported written; the first write made
  // after the hold ends takes the kept bytes out together with its own, in one write to the layer
  // below. Messages queued behind one another thus cost one TLS record and one system call
  // between them instead of one each.
  void hold_writes(bool hold) noexcept { hold_ = hold; }
  std::size_t held_bytes() const noexcept { return held_.size(); }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (!hold_ && held_.empty()) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_size(buffers);
          const std::size_t at = held_.size();
          held_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), buffers);
          if (hold_) {
            // Never inside the call: the completion goes through the handler's executor.
            auto ex = boost::asio::get_associated_executor(handler, get_executor());
            boost::asio::post(ex, boost::asio::append(std::move(handler), boost::system::error_code(), n));
            return;
          }
          boost::asio::async_write(next_, boost::asio::buffer(held_),
                                   FlushOp<decltype(handler)>{{}, this, n, std::move(handler)});
        },
        token, buffers);
  }

 private:
  // A whole TLS record waits in the read side of the TLS object, or decrypted data does.
  static bool record_waiting(SSL* ssl) {
    if (SSL_pending(ssl) > 0) return true;
    BIO* in = SSL_get_rbio(ssl);
    if (!in) return false;
    char* p = nullptr;
    const int n = BIO_nread0(in, &p);
    if (n < 5 || !p) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t record = 5 + ((std::size_t{u[3]} << 8) | u[4]);
    return static_cast<std::size_t>(n) >= record;
  }

  void compact() {
    if (begin_ == 0) return;
    if (begin_ != end_) std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  // Copies buffered bytes into the first non-empty buffer of `buffers`, no further than the end of
  // the current frame (a read may always give less than asked).
  template <class MutableBuffers>
  std::size_t hand_on(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      const std::size_t offer = std::min(b.size(), end_ - begin_);
      const std::size_t n = tracker_.advance(buffer_.get() + begin_, offer);
      std::memcpy(b.data(), buffer_.get() + begin_, n);
      begin_ += n;
      if (begin_ == end_) begin_ = end_ = 0;
      return n;
    }
    return 0;
  }

  // An operation this layer makes on behalf of one of the stream's takes the stream's handler's
  // executor, allocator, cancellation and continuation hint, as the stream's own operation would.
  // `Op` has the members `self` and `handler`.
  template <class Op, class Handler>
  struct OnBehalfOfStream {
    using executor_type = boost::asio::associated_executor_t<Handler, typename FramedLayer::executor_type>;
    executor_type get_executor() const noexcept {
      const Op& op = static_cast<const Op&>(*this);
      return boost::asio::get_associated_executor(op.handler, op.self->get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(static_cast<const Op&>(*this).handler);
    }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(static_cast<const Op&>(*this).handler);
    }
    friend bool asio_handler_is_continuation(Op* op) {
      using boost::asio::asio_handler_is_continuation;
      return asio_handler_is_continuation(std::addressof(op->handler));
    }
  };

  // The read into the buffer on behalf of the stream's read.
  template <class MutableBuffers, class Handler>
  struct ReadOp : OnBehalfOfStream<ReadOp<MutableBuffers, Handler>, Handler> {
    FramedLayer* self;
    MutableBuffers buffers;
    Handler handler;

    void operator()(boost::system::error_code ec, std::size_t n) {
      self->end_ = n;
      if (n == 0) {
        std::move(handler)(ec, std::size_t{0});
        return;
      }
      // Bytes that came with an error go on first; the error comes again with the next read.
      const std::size_t handed = self->hand_on(buffers);
      std::move(handler)(boost::system::error_code(), handed);
    }
  };

  // The write of the held bytes with the stream's last one; the stream hears of its own bytes only.
  template <class Handler>
  struct FlushOp : OnBehalfOfStream<FlushOp<Handler>, Handler> {
    FramedLayer* self;
    std::size_t own;  // the bytes of the stream's write that ends the hold
    Handler handler;

    void operator()(boost::system::error_code ec, std::size_t) {
      self->held_.clear();
      std::move(handler)(ec, ec ? std::size_t{0} : own);
    }
  };

  NextLayer next_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;  // handed on up to here
  std::size_t end_ = 0;    // read up to here
  FrameTracker tracker_;
  bool non_blocking_set_ = false;
  bool lost_ = false;  // see `handshake_done`
  bool hold_ = false;  // see `hold_writes`
  std::string held_;   // written by the stream while held, not yet by this layer
};

template <class NextLayer>
void teardown(boost::beast::role_type role, FramedLayer<NextLayer>& layer, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, layer.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, FramedLayer<NextLayer>& layer, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

}  // namespace engine::ws::transport
