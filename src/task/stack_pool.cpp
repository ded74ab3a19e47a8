// Coroutine stacks: each its own mapping, the lowest page of it inaccessible, so that running off
// the end faults at once. Pages are only made resident as the coroutine touches them, so a
// stack costs about as much memory as the deepest its coroutines have gone on it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "task/runtime.h"

#if defined(KELPWAVE_TASK_ASAN)
#include <sanitizer/asan_interface.h>
#define KELPWAVE_NO_ASAN __attribute__((no_sanitize_address))
#else
#define KELPWAVE_NO_ASAN
#endif

namespace kelpwave::task {
namespace {

constexpr unsigned char kPaint = 0xa5;

// Measuring reads and writes the whole stack, frames that AddressSanitizer poisoned included.
KELPWAVE_NO_ASAN void Paint(const StackPool::Stack& s) {
  volatile unsigned char* p = reinterpret_cast<unsigned char*>(s.base);
  for (size_t i = 0; i < s.size; ++i) p[i] = kPaint;
}

// Bytes used from the top down to the lowest one that lost its paint.
KELPWAVE_NO_ASAN size_t Used(const StackPool::Stack& s) {
  const volatile unsigned char* p = reinterpret_cast<unsigned char*>(s.base);
  size_t i = 0;
  while (i < s.size && p[i] == kPaint) ++i;
  return s.size - i;
}

}  // namespace

StackPool::StackPool() : StackPool(Options{}) {}

StackPool::StackPool(Options options) : options_(options) {
  long page = sysconf(_SC_PAGESIZE);
  page_ = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t want = std::max(options_.stack_size, 4 * page_);
  size_ = (want + page_ - 1) / page_ * page_;
  free_.reserve(options_.keep);  // so that keeping a stack never allocates
}

StackPool::~StackPool() {
  for (const Stack& s : free_) ::munmap(s.base - page_, s.size + page_);
}

bool StackPool::Take(Stack* stack) noexcept {
  if (!free_.empty()) {
    *stack = free_.back();
    free_.pop_back();
  } else {
    void* p = ::mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    if (::mprotect(p, page_, PROT_NONE) != 0) {
      ::munmap(p, size_ + page_);
      return false;
    }
    *stack = Stack{static_cast<char*>(p) + page_, size_};
  }
#if defined(KELPWAVE_TASK_ASAN)
  // Frames left behind by the last coroutine (the fiber's entry never returns) may still be
  // poisoned.
  ASAN_UNPOISON_MEMORY_REGION(stack->base, stack->size);
#endif
  if (options_.measure) Paint(*stack);
  ++in_use_;
  return true;
}

void StackPool::Give(Stack stack) noexcept {
  --in_use_;
  if (options_.measure) deepest_ = std::max(deepest_, Used(stack));
  if (free_.size() < options_.keep) {
    free_.push_back(stack);
    return;
  }
  ::munmap(stack.base - page_, stack.size + page_);
}

}  // namespace kelpwave::task
