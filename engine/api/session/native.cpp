#include "engine/api/session/native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/std.h>

#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::api::session {

namespace asio = boost::asio;
namespace json = util::json;

namespace {

constexpr std::string_view target = "engine::api::session::native";

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports the close's own failure (a deferred write error shows up here).
  int close() noexcept {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// One member per name: a repeated name keeps the first one's place and the last one's value, the
// way the file's object has always been read.
void fold_repeated_members(json::Object& members) {
  json::Object folded;
  folded.reserve(members.size());
  for (auto& member : members) {
    auto it = std::find_if(folded.begin(), folded.end(), [&](const json::Member& m) { return m.key == member.key; });
    if (it != folded.end())
      it->value = std::move(member.value);
    else
      folded.push_back(std::move(member));
  }
  members = std::move(folded);
}

// Reads and parses the whole file: the value, or the operating system's or the parser's error.
std::expected<json::Value, std::string> load(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error().text());
  if (value->is_object()) fold_repeated_members(value->as_object());
  return std::move(*value);
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::string("write zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_pretty(std::string& out, const json::Value& value, int depth) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      indent(out, depth + 1);
      write_pretty(out, items[i], depth + 1);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
  } else if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(out, depth + 1);
      json::append_quoted(out, members[i].key);
      out += ": ";
      write_pretty(out, members[i].value, depth + 1);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
  } else {
    out += json::to_text(value);
  }
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_job(F f) {
  co_return f();
}

}  // namespace

std::string session_file_text(const json::Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

struct FilePersistenceStore::Impl {
  Impl(std::filesystem::path p, BeforeReplace hook)
      : path(std::move(p)), before_replace(std::move(hook)), serial(asio::make_strand(runtime::blocking_executor())) {}

  std::filesystem::path path;
  BeforeReplace before_replace;
  // Every file operation of this store runs here, one after another.
  asio::strand<asio::any_io_executor> serial;

  // Replaces the file's content: a new temporary file beside it, written, flushed and renamed over
  // it. The result is the first error met (the temporary file is removed then).
  std::optional<std::string> write(const json::Value& value) const {
    const std::string text = session_file_text(value);
    std::string temporary = path.string() + ".tmp-XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    auto fail = [&](std::string error) {
      ::unlink(temporary.c_str());
      return std::optional<std::string>(std::move(error));
    };
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(os_error(errno));
    if (auto error = write_all(fd.get(), text)) return fail(std::move(*error));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (int error = fd.close(); error != 0) return fail(os_error(error));
    if (before_replace && !before_replace(temporary)) return std::string("replacing the file was interrupted");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error(errno));
    sync_directory(path.parent_path());
    return std::nullopt;
  }

  std::optional<std::string> get(const std::string& key) const {
    auto loaded = load(path);
    std::string error;
    if (!loaded) {
      error = std::move(loaded.error());
    } else if (const json::Value* member = loaded->find(key); member == nullptr) {
      error = "Unable to find persisted data";
    } else if (!member->is_string()) {
      error = "Failed to cast value back to string";
    } else {
      return member->as_string();
    }
    LOG_WARN(target, "failed to get value for key '{}': {}", key, error);
    return std::nullopt;
  }

  void set(const std::string& key, std::string value) const {
    // A missing or unreadable file, and a text that is not a JSON object, start a new object:
    // the store must keep working whatever an earlier version or a damaged disk left there.
    json::Value object = json::Object{};
    if (auto loaded = load(path); loaded && loaded->is_object()) object = std::move(*loaded);
    auto& members = object.as_object();
    auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
    if (it != members.end())
      it->value = json::Value(std::move(value));
    else
      members.push_back(json::Member{key, json::Value(std::move(value))});
    if (auto error = write(object)) LOG_WARN(target, "failed to set value for key '{}': {}", key, *error);
  }

  void remove(const std::string& key) const {
    auto loaded = load(path);
    if (!loaded) {
      LOG_WARN(target, "failed to remove key '{}': {}", key, loaded.error());
      return;
    }
    if (!loaded->is_object()) {
      LOG_WARN(target, "failed to remove key '{}': {}", key, "Unable to load persisted data as a JSON object");
      return;
    }
    auto& members = loaded->as_object();
    auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
    if (it != members.end()) {
      // The last member takes the removed one's place.
      if (std::next(it) != members.end()) *it = std::move(members.back());
      members.pop_back();
    }
    if (auto error = write(*loaded)) LOG_WARN(target, "failed to remove key '{}': {}", key, *error);
  }

  void clear() const {
    // A rewrite cut off by a crash leaves its temporary file behind, holding the values of that
    // time: logout takes those with it too.
    remove_leftover_temporaries();
    if (::unlink(path.c_str()) != 0) {
      LOG_WARN(target, "failed to clear persistence store: {}", os_error(errno));
      return;
    }
    sync_directory(path.parent_path());
  }

  void remove_leftover_temporaries() const {
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ::unlink(it->path().c_str());
    }
  }

  // Runs `f` as the next job of this store's serial executor and waits for it. `self` keeps the
  // store's state alive until the job has run, even when the waiter goes away first.
  template <class F>
  static auto serial_job(std::shared_ptr<Impl> self, F f)
      -> runtime::Task<std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&, const Impl&>>, bool,
                                                        std::invoke_result_t<F&, const Impl&>>>> {
    using R = std::invoke_result_t<F&, const Impl&>;
    using Out = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
    try {
      // (The job and the spawned task are named, not temporaries inside the co_await: g++ 12
      // mishandles such temporaries.)
      if constexpr (std::is_void_v<R>) {
        auto job = [self, f = std::move(f)]() mutable { f(*self); };
        auto task = asio::co_spawn(self->serial, run_job(std::move(job)), asio::use_awaitable);
        co_await std::move(task);
        co_return Out(true);
      } else {
        auto job = [self, f = std::move(f)]() mutable { return f(*self); };
        auto task = asio::co_spawn(self->serial, run_job(std::move(job)), asio::use_awaitable);
        R result = co_await std::move(task);
        co_return Out(std::move(result));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
    }
    co_return std::nullopt;
  }
};

FilePersistenceStore::FilePersistenceStore(std::filesystem::path path, BeforeReplace before_replace)
    : impl_(std::make_shared<Impl>(std::move(path), std::move(before_replace))) {}

FilePersistenceStore::~FilePersistenceStore() = default;

const std::filesystem::path& FilePersistenceStore::path() const noexcept { return impl_->path; }

std::string FilePersistenceStore::debug() const { return fmt::format("FilePersistenceStore {{ path: {:?} }}", impl_->path.string()); }

StoreTask<std::optional<std::string>> FilePersistenceStore::get(std::string key) {
  auto job = Impl::serial_job(impl_, [key](const Impl& s) { return s.get(key); });
  auto result = co_await std::move(job);
  if (!result) {
    LOG_WARN(target, "failed to get value for key '{}': {}", key, "background task failed");
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

StoreTask<void> FilePersistenceStore::set(std::string key, std::string value) {
  auto job = Impl::serial_job(impl_, [key, value = std::move(value)](const Impl& s) mutable {
    s.set(key, std::move(value));
  });
  auto done = co_await std::move(job);
  if (!done) LOG_WARN(target, "failed to set value for key '{}': {}", key, "background task failed");
}

StoreTask<void> FilePersistenceStore::remove(std::string key) {
  auto job = Impl::serial_job(impl_, [key](const Impl& s) { s.remove(key); });
  auto done = co_await std::move(job);
  if (!done) LOG_WARN(target, "failed to remove key '{}': {}", key, "background task failed");
}

StoreTask<void> FilePersistenceStore::clear() {
  auto job = Impl::serial_job(impl_, [](const Impl& s) { s.clear(); });
  auto done = co_await std::move(job);
  if (!done) LOG_WARN(target, "failed to clear persistence store: {}", "background task failed");
}

}  // namespace engine::api::session
