// Stack traces of the calling thread, with function names.
//
// The dynamic symbol table (what dladdr sees) names only exported functions. Functions with
// internal linkage, and the clones an optimising compiler makes of exported ones, are named
// from the executable's full symbol table, read once from /proc/self/exe when the first stack
// trace is taken. A stripped executable leaves such frames as "?" with their offset.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "logging/internal.h"

namespace kelpwave::logging::internal {
namespace {

struct Symbol {
  uintptr_t start = 0;  // the symbol's value, before the load bias
  uintptr_t size = 0;
  std::string name;  // mangled
};

// The function symbols of the executable's .symtab, sorted by address.
class ExecutableSymbols {
 public:
  static const ExecutableSymbols& Get() {
    static const ExecutableSymbols* symbols = new ExecutableSymbols;  // never destroyed
    return *symbols;
  }

  // Whether `pc` lies in one of the executable's loaded segments.
  bool Contains(uintptr_t pc) const {
    for (const auto& [lo, hi] : segments_) {
      if (pc >= lo && pc < hi) return true;
    }
    return false;
  }
  // Load bias: a symbol's value plus the bias is its address at run time.
  uintptr_t bias() const { return bias_; }

  // The symbol holding `offset`, or null.
  const Symbol* Find(uintptr_t offset) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                               [](uintptr_t o, const Symbol& s) { return o < s.start; });
    if (it == symbols_.begin()) return nullptr;
    --it;
    return offset < it->start + std::max<uintptr_t>(it->size, 1) ? &*it : nullptr;
  }

 private:
  ExecutableSymbols() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* self = static_cast<ExecutableSymbols*>(data);
          self->bias_ = info->dlpi_addr;
          for (size_t i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD) {
              self->segments_.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
          }
          return 1;  // the first object is the executable
        },
        this);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_t size = static_cast<size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        Read(static_cast<const unsigned char*>(map), size);
        ::munmap(map, size);
      }
    }
    ::close(fd);
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  // Every offset and count is checked against the file's size before use.
  void Read(const unsigned char* file, size_t size) {
    if (size < sizeof(Elf64_Ehdr) || std::memcmp(file, ELFMAG, SELFMAG) != 0 || file[EI_CLASS] != ELFCLASS64) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file, sizeof eh);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size ||
        eh.e_shnum > (size - eh.e_shoff) / sizeof(Elf64_Shdr)) {
      return;
    }
    auto section = [&](size_t i) {
      Elf64_Shdr sh;
      std::memcpy(&sh, file + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
      return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh = section(i);
      if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum) continue;
      Elf64_Shdr strtab = section(sh.sh_link);
      if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset || strtab.sh_offset > size ||
          strtab.sh_size > size - strtab.sh_offset) {
        continue;
      }
      const char* strings = reinterpret_cast<const char*>(file + strtab.sh_offset);
      for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        Elf64_Sym sym;
        std::memcpy(&sym, file + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strtab.sh_size) continue;
        size_t len = strnlen(strings + sym.st_name, strtab.sh_size - sym.st_name);
        symbols_.push_back({sym.st_value, sym.st_size, std::string(strings + sym.st_name, len)});
      }
    }
  }

  uintptr_t bias_ = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments_;
  std::vector<Symbol> symbols_;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return out;
}

// Whether the demangled function `name` belongs to the logger itself. The level calls are
// templates whose demangled names start with their return type ("void kelpwave::..."), so the
// qualified name is looked for after a blank as well; a parameter type ("f(kelpwave::...&)")
// does not count.
bool IsOwnFrame(std::string_view name) {
  static constexpr std::string_view kOwn[] = {
      "kelpwave::logging::StructuredLogger::", "kelpwave::logging::Core::", "kelpwave::logging::internal::"};
  std::string_view head = name.substr(0, name.find('('));
  for (std::string_view p : kOwn) {
    size_t at = head.find(p);
    if (at != std::string_view::npos && (at == 0 || head[at - 1] == ' ')) return true;
  }
  return false;
}

}  // namespace

std::string Stacktrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  const ExecutableSymbols& exe = ExecutableSymbols::Get();
  std::string out;
  bool inside = true;  // still in the logger's own frames
  bool own_seen = false;
  for (int i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address may lie just past the end of its function (a call as the last
    // instruction): look up the byte before it.
    uintptr_t lookup = i == 0 ? pc : pc - 1;
    Dl_info info{};
    bool found = ::dladdr(reinterpret_cast<void*>(lookup), &info) != 0;
    std::string name;
    uintptr_t start = 0;
    // The full symbol table first: it also names what dladdr cannot see.
    if (exe.Contains(lookup)) {
      if (const Symbol* s = exe.Find(lookup - exe.bias())) {
        name = Demangle(s->name.c_str());
        start = exe.bias() + s->start;
      }
    }
    if (name.empty() && found && info.dli_sname != nullptr) {
      name = Demangle(info.dli_sname);
      start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
    if (inside) {
      if (IsOwnFrame(name)) {
        own_seen = true;
        continue;
      }
      // Frames above the logger's own are the unwinder's: an unnamed one, or the backtrace
      // function itself when a sanitizer's runtime stands in for it.
      if (!own_seen && (name.empty() || name == "backtrace")) continue;
      inside = false;
    }
    uintptr_t module_base = found ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
    if (!out.empty()) out += '\n';
    out += name.empty() ? "?" : name;
    out += "\n\t";
    out += found && info.dli_fname ? info.dli_fname : "?";
    out += fmt::format("(+{:#x})", pc - (start != 0 ? start : module_base));
  }
  return out;
}

}  // namespace kelpwave::logging::internal
