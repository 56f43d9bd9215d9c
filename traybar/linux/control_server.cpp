/*
 * Lets clients on a Unix socket click the status item, choose from its menu, read its state as
 * JSON or have it rendered, one command a line. The main loop calls accept for the listener and
 * readFrom for each client; readFrom cuts the input into lines and posts each to the loop, where
 * execute carries it out and the answer goes back on the same descriptor. `pending_` holds each
 * client's unfinished input and doubles as the set of open clients, which a posted line consults
 * before it runs.
 */
#include "traybar/linux/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/util/json/write.h"
#include "traybar/linux/linux_host.h"

namespace traybar::stand_in {

namespace {

using Element = core::StatusViewModel::Element;
namespace json = engine::util::json;

// Control lines are short; a longer one is a broken client.
constexpr std::size_t kMaxControlLine = 4096;

// Accepts a finite number that fills the whole text, so "", "12x" and "inf" all give nothing.
std::optional<double> number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void writeRect(json::Writer& w, const core::Rect& r) {
  w.begin_array();
  for (double v : {r.x, r.y, r.width, r.height}) w.number(v);
  w.end_array();
}

// A slot without an image has a null text, while an image not made from text has an empty one.
void writeImageSlot(json::Writer& w, const core::StatusViewModel& view, Element e, const core::ImageRef& image) {
  w.begin_object();
  w.key("hidden");
  w.boolean(view.isHidden(e));
  w.key("frame");
  writeRect(w, view.frameOf(e));
  w.key("text");
  if (image) {
    w.string(CairoStatusUi::textOf(image));
  } else {
    w.null();
  }
  w.key("pixels");
  const core::Size px = CairoStatusUi::pixelsOf(image);
  w.begin_array();
  w.number(px.width);
  w.number(px.height);
  w.end_array();
  w.end_object();
}

void writeOptions(json::Writer& w, const std::vector<core::MenuOption>& items) {
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("label");
    w.string(item.label);
    w.key("id");
    if (item.id) {
      w.string(*item.id);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
}

}  // namespace

ControlServer::ControlServer(MainLoop& loop, core::AppDelegate& app, CairoStatusUi& ui, int stopFd)
    : loop_(loop), app_(app), ui_(ui), stopFd_(stopFd) {}

// Each close erases its entry from `pending_`, which is what ends the loop over the clients. The
// socket file is removed only if listening succeeded.
ControlServer::~ControlServer() {
  while (!pending_.empty()) close(pending_.begin()->first);
  if (listener_ >= 0) {
    loop_.unwatch(listener_);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

std::optional<std::string> ControlServer::listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` leaves room for the terminating zero: where `sun_path` has 108 bytes, the longest path is
  // 107.
  if (path.size() >= sizeof addr.sun_path) return "control socket path too long: " + path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link is refused even if it leads to a socket. A
  // socket left at the path has to go, because bind fails on an existing name.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return "not a socket, left alone: " + path;
    ::unlink(path.c_str());
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return std::string("socket: ") + std::strerror(errno);
  // The mode is set between bind and listen, so it is in place before a client can connect.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(listener_, 8) != 0) {
    // Taken before close, which may change errno.
    const std::string error = std::strerror(errno);
    ::close(listener_);
    // Back to -1 so that the destructor leaves the listener and the path alone.
    listener_ = -1;
    return "control socket " + path + ": " + error;
  }
  path_ = path;
  loop_.watch(listener_, [this] { accept(); });
  return std::nullopt;
}

void ControlServer::accept() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Creates an empty entry, and that entry is what marks the client as open.
  pending_[fd];
  loop_.watch(fd, [this, fd] { readFrom(fd); });
}

// The watch ends before the descriptor closes, since the system may give the same number to the
// next connection at once. References into the client's pending text are invalid afterwards.
void ControlServer::close(int fd) {
  loop_.unwatch(fd);
  pending_.erase(fd);
  ::close(fd);
}

void ControlServer::readFrom(int fd) {
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // 0 means that the client closed its end, a negative value that reading failed.
  if (n <= 0) {
    close(fd);
    return;
  }
  std::string& pending = pending_[fd];
  pending.append(buffer, static_cast<std::size_t>(n));
  // Takes out every complete line and keeps the rest: "state\nrend" posts "state" and leaves
  // "rend" for the next read.
  for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    // Behind whatever the main queue holds already.
    loop_.post([this, fd, line = std::move(line)] {
      if (!pending_.contains(fd)) return;  // the client left meanwhile
      const std::string answer = execute(line) + "\n";
      if (!writeAll(fd, answer, stopFd_)) close(fd);
    });
  }
  // Measures only what is left after the last newline, so many short lines arriving together do
  // not count against the limit.
  if (pending.size() > kMaxControlLine) close(fd);
}

// Splits at the first space, so "click 8 12" becomes the verb "click" and the rest "8 12". Without
// a space the whole line is the verb and the rest is empty.
std::string ControlServer::execute(std::string_view line) {
  const auto space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (verb == "click") {
    const auto gap = rest.find(' ');
    const auto x = number(rest.substr(0, gap));
    const auto y = gap == std::string_view::npos ? std::nullopt : number(rest.substr(gap + 1));
    if (!x || !y) return "error: click needs X Y";
    // A click first dismisses an open menu without a choice, before it is known what was hit.
    ui_.closeMenu(std::nullopt);
    if (ui_.view().mouseDown({*x, *y}) == core::StatusViewModel::ClickTarget::logo) {
      app_.handleLogoClick();
      return "ok logo";
    }
    app_.handleOtherClick();
    return "ok other";
  }
  if (verb == "choose") {
    const auto n = number(rest);
    if (!ui_.menu()) return "error: no menu is open";
    // The cast to an index below needs a whole number in range. With two items, 0 and 1 pass while
    // -1, 1.5 and 2 are refused, so closeMenu is sure to return an item.
    if (!n || *n < 0 || *n != std::floor(*n) || *n >= static_cast<double>(ui_.menu()->items.size())) {
      return "error: no such menu item";
    }
    const auto item = ui_.closeMenu(static_cast<std::size_t>(*n));
    // The menu is already closed when the application hears of the choice.
    app_.menuItemSelected(item->id);
    return "ok";
  }
  if (verb == "state") return state();
  if (verb == "render") {
    if (rest.empty()) return "error: render needs a path";
    // The rest of the line is taken whole, so a path may contain spaces.
    if (auto error = ui_.render(std::string(rest))) return "error: " + *error;
    return "ok";
  }
  return "error: unknown control command";
}

// Missing values are written as null instead of being left out, so the same top-level keys appear
// in every report.
std::string ControlServer::state() {
  auto& view = ui_.view();
  json::Writer w;
  w.begin_object();
  w.key("lines");
  w.number(static_cast<std::uint64_t>(app_.linesDispatched()));
  w.key("length");
  w.number(ui_.length());
  w.key("frame");
  writeRect(w, view.frame());
  w.key("logo");
  w.begin_object();
  w.key("frame");
  writeRect(w, view.frameOf(Element::logo));
  w.key("image");
  if (view.logoImage()) {
    w.string(view.logoImage()->description());
  } else {
    w.null();
  }
  w.end_object();
  w.key("name");
  writeImageSlot(w, view, Element::name, view.nameImage());
  w.key("text");
  w.begin_object();
  w.key("hidden");
  w.boolean(view.isHidden(Element::text));
  w.key("frame");
  writeRect(w, view.frameOf(Element::text));
  w.key("runs");
  w.begin_array();
  for (const auto& run : view.title()) {
    w.begin_object();
    w.key("text");
    w.string(run.text);
    w.key("color");
    w.begin_array();
    for (double c : {run.color.red, run.color.green, run.color.blue, run.color.alpha}) w.number(c);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("trailing");
  writeImageSlot(w, view, Element::trailing, view.trailingImage());
  w.key("menuOptions");
  // The options the application holds are reported apart from the open menu, which has its own
  // copy and may be absent while these are set.
  if (app_.menuOptions()) {
    writeOptions(w, *app_.menuOptions());
  } else {
    w.null();
  }
  w.key("menu");
  if (ui_.menu()) {
    w.begin_object();
    w.key("appearance");
    w.string(ui_.menu()->appearance);
    w.key("items");
    writeOptions(w, ui_.menu()->items);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

}  // namespace traybar::stand_in
