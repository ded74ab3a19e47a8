// Outputs and sampling.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "logging/internal.h"

namespace kelpwave::logging::internal {
namespace {

// Writes all of `data`, retrying after interruptions and short writes.
types::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return types::Error(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Standard output and standard error: each entry goes out at once with one write, so entries
// of this process and of others sharing the terminal or pipe do not interleave.
class StreamOutput : public Output {
 public:
  explicit StreamOutput(int fd) : fd_(fd) {}
  types::Error Write(std::string_view data) override {
    std::lock_guard lock(MutexFor(fd_));
    return WriteAll(fd_, data);
  }
  types::Error Flush() override { return {}; }

 private:
  // One lock per stream, shared by every logger writing to it.
  static std::mutex& MutexFor(int fd) {
    static std::mutex* locks = new std::mutex[3];
    return locks[fd];
  }
  int fd_;
};

// A file opened for appending. Entries are gathered in a buffer and written out, whole entries
// at a time, when the buffer fills, when an entry at error level or above arrives, on Sync,
// about once a second from the flusher thread, and at process exit.
class FileOutput : public Output {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit FileOutput(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  ~FileOutput() override {
    FlushLocked();
    ::close(fd_);
  }

  types::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (buffer_.size() + data.size() > kBufferSize) {
      if (types::Error err = FlushLocked()) return err;
    }
    if (data.size() >= kBufferSize) return WriteAll(fd_, data);
    buffer_.append(data);
    return {};
  }

  types::Error Flush() override {
    std::lock_guard lock(mu_);
    return FlushLocked();
  }

 private:
  types::Error FlushLocked() {
    if (buffer_.empty()) return {};
    types::Error err = WriteAll(fd_, buffer_);
    // Keep nothing that failed to go out: a full disk must not grow memory without bound.
    buffer_.clear();
    return err;
  }

  std::mutex mu_;
  int fd_;
  std::string buffer_;
};

// Every file output ever opened, for the flusher thread and the exit handler. Never
// destroyed, so that neither runs into destroyed statics at exit.
struct FileRegistry {
  std::mutex mu;
  std::condition_variable wake;
  std::vector<std::weak_ptr<FileOutput>> files;
  bool started = false;

  static FileRegistry& Get() {
    static FileRegistry* r = new FileRegistry;
    return *r;
  }

  std::vector<std::shared_ptr<FileOutput>> Live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<FileOutput>> live;
    std::erase_if(files, [&](const std::weak_ptr<FileOutput>& w) {
      auto f = w.lock();
      if (f) live.push_back(std::move(f));
      return !f;
    });
    return live;
  }

  void Add(const std::shared_ptr<FileOutput>& f) {
    std::lock_guard lock(mu);
    files.push_back(f);
    if (!started) {
      started = true;
      std::atexit([] { FlushAllFiles(); });
      std::thread([this] { Run(); }).detach();
    }
  }

  [[noreturn]] void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        wake.wait_for(lock, std::chrono::seconds(1));
      }
      for (auto& f : Live()) (void)f->Flush();
    }
  }
};

}  // namespace

types::Result<std::shared_ptr<Output>> OpenOutput(const std::string& path) {
  if (path == "stdout") return std::shared_ptr<Output>(std::make_shared<StreamOutput>(STDOUT_FILENO));
  if (path == "stderr") return std::shared_ptr<Output>(std::make_shared<StreamOutput>(STDERR_FILENO));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return types::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto file = std::make_shared<FileOutput>(fd);
  FileRegistry::Get().Add(file);
  return std::shared_ptr<Output>(file);
}

void FlushAllFiles() {
  for (auto& f : FileRegistry::Get().Live()) (void)f->Flush();
}

bool Sampler::Allow(Level level, std::string_view message, Clock::time_point t) {
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  if (second != second_) {
    for (auto& c : counts_) c.clear();
    second_ = second;
  }
  int64_t n = ++counts_[static_cast<int>(level) + 1][std::string(message)];
  if (n <= initial_) return true;
  return thereafter_ > 0 && (n - initial_) % thereafter_ == 0;
}

}  // namespace kelpwave::logging::internal
