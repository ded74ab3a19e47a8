// Outputs and sampling.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "logging/internal.h"
#include "types/thread_annotations.h"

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

// Takes `mu`, first spinning a little while another thread holds it. What is done
// under a file's lock is short (an entry copied into a buffer), and two threads logging at once
// are common: sleeping in the kernel for it costs two system calls and a context switch each
// time, much more than the wait itself.
void LockBriefly(types::Mutex& mu) ACQUIRE(mu) {
  for (int i = 0; i < 100; ++i) {
    if (mu.TryLock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  mu.Lock();
}

// Standard output and standard error: each entry goes out at once with one write, so entries
// of this process and of others sharing the terminal or pipe do not interleave.
class StreamOutput : public Output {
 public:
  explicit StreamOutput(int fd) : fd_(fd) {}
  types::Error Write(std::string_view data) override {
    types::MutexLock lock(MutexFor(fd_));
    return WriteAll(fd_, data);
  }
  types::Error Flush() override { return {}; }

 private:
  // One lock per stream, shared by every logger writing to it.
  static types::Mutex& MutexFor(int fd) {
    static types::Mutex* locks = new types::Mutex[3];
    return locks[fd];
  }
  int fd_;
};

class FileOutput;

// Every file output ever opened, and the one writer thread that writes them out. Never
// destroyed, so that neither the writer nor the exit handler runs into destroyed statics.
struct FileRegistry {
  types::Mutex mu;
  types::CondVar wake;
  std::vector<std::weak_ptr<FileOutput>> files GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool writer GUARDED_BY(mu) = false;   // the writer thread runs
  bool pending GUARDED_BY(mu) = false;  // a buffer was sealed since the writer last looked

  static FileRegistry& Get() {
    static FileRegistry* r = new FileRegistry;
    return *r;
  }

  std::vector<std::shared_ptr<FileOutput>> Live() {
    types::MutexLock lock(mu);
    std::vector<std::shared_ptr<FileOutput>> live;
    std::erase_if(files, [&](const std::weak_ptr<FileOutput>& w) {
      auto f = w.lock();
      if (!f) return true;
      live.push_back(std::move(f));
      return false;
    });
    return live;
  }

  void Add(const std::shared_ptr<FileOutput>& f);
  // Wakes the writer for a sealed buffer.
  void Notify() {
    {
      types::MutexLock lock(mu);
      pending = true;
    }
    wake.NotifyOne();
  }
  [[noreturn]] void Run();
};

// A file opened for appending. Entries are gathered in buffers of kBufferSize; a full buffer is
// sealed and queued, and the writer thread writes queued buffers out in order, and everything
// about once a second. So a logging thread only copies its entry and never waits for the disk,
// unless more than kMaxQueued bytes wait for a disk that cannot keep up: then it waits for room
// rather than grow without bound or drop entries. Flush (after an entry at error level or
// above, on Sync, at exit) writes everything out before it returns. Entries stay whole and in
// the order they were written.
class FileOutput : public Output {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr size_t kMaxQueued = 4 << 20;

  FileOutput(int fd, std::string path) : path_(std::move(path)), fd_(fd) {}
  ~FileOutput() override {
    // A destructor has no caller to tell.
    (void)Flush();
    ::close(fd_);
  }

  types::Error Write(std::string_view data) override {
    LockBriefly(mu_);
    types::MutexLock lock(mu_, std::adopt_lock);
    while (queued_ >= kMaxQueued && async_) room_.Wait(mu_);
    bool sealed = false;
    if (!active_.empty() && active_.size() + data.size() > kBufferSize) {
      Seal();
      sealed = true;
    }
    // A fresh active buffer takes the spare one or gets its full size at once: growing it
    // entry by entry would copy it over and over.
    if (active_.capacity() < kBufferSize) {
      if (active_.empty() && spare_.capacity() >= kBufferSize) active_.swap(spare_);
      active_.reserve(kBufferSize);
    }
    active_.append(data);
    if (active_.size() >= kBufferSize) {
      Seal();
      sealed = true;
    }
    // A failure of the writer's, reported through this call.
    types::Error err = std::move(error_);
    error_ = {};
    bool now = !async_ && !queue_.empty();
    bool wake = sealed && async_;
    lock.Unlock();
    // The writer is woken outside the lock, which other threads wait for meanwhile.
    if (wake) FileRegistry::Get().Notify();
    if (now) {
      types::MutexLock write(write_mu_);
      if (types::Error e = WriteQueued()) return e;
    }
    return err;
  }

  types::Error Flush() override {
    types::MutexLock write(write_mu_);
    types::Error pending;
    {
      types::MutexLock lock(mu_);
      if (!active_.empty()) Seal();
      pending = std::move(error_);
      error_ = {};
    }
    types::Error err = WriteQueued();
    return err ? err : pending;
  }

  // On the writer thread: writes the sealed buffers, and with `all` what is still gathering
  // too. Failures are reported through the next Write or Flush.
  void WriteBehind(bool all) {
    types::MutexLock write(write_mu_);
    if (all) {
      types::MutexLock lock(mu_);
      if (!active_.empty()) Seal();
    }
    if (types::Error err = WriteQueued()) {
      types::MutexLock lock(mu_);
      if (!error_) error_ = std::move(err);
    }
  }

  // Opens the path again (a rotation has moved the file away) and goes on there: what was
  // written before goes out to the old file first, every later entry to the new one. When the
  // path cannot be opened the old file is kept and the error returned.
  types::Error Reopen() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return types::Error(fmt::format("open {}: {}", path_, std::strerror(errno)));
    int old;
    types::Error err;
    {
      types::MutexLock write(write_mu_);
      {
        types::MutexLock lock(mu_);
        if (!active_.empty()) Seal();
      }
      err = WriteQueued();
      old = fd_;
      fd_ = fd;
    }
    ::close(old);
    return err;
  }

  // With no writer thread every sealed buffer is written by the thread that sealed it.
  void SetAsync(bool async) {
    types::MutexLock lock(mu_);
    async_ = async;
  }

 private:
  // Queues the active buffer.
  void Seal() REQUIRES(mu_) {
    queued_ += active_.size();
    queue_.push_back(std::move(active_));
    active_ = {};
  }

  // Writes the queued buffers in order. Returns the first failure. What failed to go out is
  // dropped: a full disk must not grow memory without bound.
  types::Error WriteQueued() REQUIRES(write_mu_) EXCLUDES(mu_) {
    types::Error first;
    for (;;) {
      std::string buf;
      {
        LockBriefly(mu_);
        types::MutexLock lock(mu_, std::adopt_lock);
        if (queue_.empty()) break;
        buf = std::move(queue_.front());
        queue_.pop_front();
      }
      types::Error err = WriteAll(fd_, buf);
      if (err && !first) first = std::move(err);
      LockBriefly(mu_);
      types::MutexLock lock(mu_, std::adopt_lock);
      queued_ -= buf.size();
      // One buffer is kept for the next active one, so a busy file allocates none.
      if (spare_.capacity() < kBufferSize && buf.capacity() >= kBufferSize && buf.capacity() <= 2 * kBufferSize) {
        buf.clear();
        spare_ = std::move(buf);
      }
      room_.NotifyAll();
    }
    return first;
  }

  const std::string path_;
  types::Mutex write_mu_;  // held while writing to fd_: buffers go out one at a time, in order
  int fd_ GUARDED_BY(write_mu_);  // used and replaced (Reopen) only under write_mu_
  types::Mutex mu_;
  types::CondVar room_;
  std::string active_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::string spare_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;  // bytes sealed and not yet written
  bool async_ GUARDED_BY(mu_) = false;
  types::Error error_ GUARDED_BY(mu_);  // the writer's first unreported failure
};

void FileRegistry::Add(const std::shared_ptr<FileOutput>& f) {
  bool async;
  {
    types::MutexLock lock(mu);
    files.push_back(f);
    if (!started) {
      started = true;
      std::atexit([] { FlushAllFiles(); });
      try {
        std::thread([this] { Run(); }).detach();
        writer = true;
      } catch (const std::exception&) {
        // No thread to be had: files are written by the threads that fill them.
      }
    }
    async = writer;
  }
  f->SetAsync(async);
}

void FileRegistry::Run() {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    {
      types::MutexLock lock(mu);
      auto until = last + std::chrono::seconds(1);
      while (!pending && wake.WaitUntil(mu, until)) {
      }
      pending = false;
    }
    auto now = std::chrono::steady_clock::now();
    bool all = now - last >= std::chrono::seconds(1);
    if (all) last = now;
    for (auto& f : Live()) f->WriteBehind(all);
  }
}

}  // namespace

types::Result<std::shared_ptr<Output>> OpenOutput(const std::string& path) {
  if (path == "stdout") return std::shared_ptr<Output>(std::make_shared<StreamOutput>(STDOUT_FILENO));
  if (path == "stderr") return std::shared_ptr<Output>(std::make_shared<StreamOutput>(STDERR_FILENO));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return types::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto file = std::make_shared<FileOutput>(fd, path);
  FileRegistry::Get().Add(file);
  return std::shared_ptr<Output>(file);
}

void FlushAllFiles() {
  // Best effort on the way out: a failed file has nowhere left to report to.
  for (auto& f : FileRegistry::Get().Live()) (void)f->Flush();
}

types::Error ReopenAllFiles() {
  types::Error first;
  for (auto& f : FileRegistry::Get().Live()) {
    if (types::Error err = f->Reopen(); err && !first) first = std::move(err);
  }
  return first;
}

bool Sampler::Allow(Level level, std::string_view message, Clock::time_point t) {
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  types::MutexLock lock(mu_);
  if (second != second_) {
    for (auto& c : counts_) c.clear();
    second_ = second;
  }
  int64_t n = ++counts_[static_cast<int>(level) + 1][std::string(message)];
  if (n <= initial_) return true;
  return thereafter_ > 0 && (n - initial_) % thereafter_ == 0;
}

}  // namespace kelpwave::logging::internal
