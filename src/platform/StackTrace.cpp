#include "platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

constexpr const char* kProgramFile = "/proc/self/exe";
// Only ELF files of this process's own word size are read, matching the ElfW types.
constexpr unsigned char kNativeElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// A whole file mapped read-only, unmapped exactly once.
class MappedFile {
 public:
  static std::unique_ptr<MappedFile> Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // Empty files are refused, since mmap of zero bytes fails.
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || info.st_size <= 0) return nullptr;
    const auto size = static_cast<size_t>(info.st_size);
    // The mapping stays valid after fd closes at the end of this function.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (data == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedFile>(new MappedFile(data, size));
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { ::munmap(data_, size_); }

  const unsigned char* Bytes() const { return static_cast<const unsigned char*>(data_); }
  size_t Size() const { return size_; }
  // A pointer to count objects of T at offset, or nullptr when they do not lie inside the file.
  template <typename T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    // Avoids overflow by checking offset first and then count against the room left: size 100,
    // offset 96 and an 8-byte T leave room for 4 / 8 = 0 objects, so count 1 fails. Misaligned
    // offsets are refused because the result is read as T.
    if (offset > size_ || count > (size_ - offset) / sizeof(T) || offset % alignof(T) != 0) return nullptr;
    return reinterpret_cast<const T*>(Bytes() + offset);
  }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;
  size_t size_;
};

// The function symbols of an ELF file's full symbol table (absent from stripped files), for the
// functions that the dynamic symbol table does not list.
class ElfFunctionTable {
 public:
  struct Hit {
    std::string_view Name;
    uintptr_t Start = 0;
  };

  explicit ElfFunctionTable(const std::string& path) : file_(MappedFile::Open(path)) {
    if (file_) Locate();
  }

  // The function covering a link-time address.
  std::optional<Hit> FunctionAt(uintptr_t address) const {
    // A linear scan that returns the first defined, sized function symbol whose [st_value,
    // st_value + st_size) holds the address.
    for (size_t i = 0; i < symbolCount_; ++i) {
      const ElfW(Sym)& symbol = symbols_[i];
      const unsigned type = ELF64_ST_TYPE(symbol.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0) continue;
      if (address < symbol.st_value || address - symbol.st_value >= symbol.st_size) continue;
      // A name offset outside the string table is skipped, and strnlen keeps the name inside the
      // table.
      if (symbol.st_name >= namesSize_) continue;
      const char* name = names_ + symbol.st_name;
      // Name points into the mapping, so it is valid only while this table lives.
      return Hit{std::string_view(name, ::strnlen(name, namesSize_ - symbol.st_name)), symbol.st_value};
    }
    return std::nullopt;
  }

 private:
  void Locate() {
    const auto* header = file_->At<ElfW(Ehdr)>(0);
    if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != kNativeElfClass || header->e_shentsize != sizeof(ElfW(Shdr)))
      return;
    const auto* sections = file_->At<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
    if (sections == nullptr) return;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
      const ElfW(Shdr)& table = sections[i];
      // Only the first SHT_SYMTAB with the expected entry size and an in-range linked section is
      // used; a file without one leaves the table empty, and FunctionAt then finds nothing.
      if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(ElfW(Sym)) || table.sh_link >= header->e_shnum)
        continue;
      const ElfW(Shdr)& strings = sections[table.sh_link];
      const size_t count = table.sh_size / sizeof(ElfW(Sym));
      const auto* symbols = file_->At<ElfW(Sym)>(table.sh_offset, count);
      const auto* names = file_->At<char>(strings.sh_offset, strings.sh_size);
      if (symbols == nullptr || names == nullptr) return;
      symbols_ = symbols;
      symbolCount_ = count;
      names_ = names;
      namesSize_ = strings.sh_size;
      return;
    }
  }

  std::unique_ptr<MappedFile> file_;
  const ElfW(Sym)* symbols_ = nullptr;
  size_t symbolCount_ = 0;
  const char* names_ = nullptr;
  size_t namesSize_ = 0;
};

std::string ProgramFileName() {
  char buffer[4096];
  // readlink does not terminate, so the string is built from the returned length; on failure the
  // /proc path itself is used.
  const ssize_t length = ::readlink(kProgramFile, buffer, sizeof(buffer));
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string(kProgramFile);
}

std::string Hex(uintptr_t value) {
  char buffer[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(buffer, sizeof(buffer), "0x%jx", static_cast<uintmax_t>(value));
  return buffer;
}

}  // namespace

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  // A name that does not demangle is returned unchanged; the demangled buffer is released with
  // free.
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

__attribute__((noinline)) std::vector<void*> CaptureStack(int skipFrames) {
  // One more frame is skipped for CaptureStack itself, which noinline keeps a real frame; a
  // negative skipFrames skips only that one.
  const int skip = skipFrames < 0 ? 1 : skipFrames + 1;
  // Room for the skipped frames as well, so up to kMaxStackFrames remain after skipping.
  std::vector<void*> frames(static_cast<size_t>(kMaxStackFrames + skip));
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (count <= skip) return {};
  return std::vector<void*>(frames.begin() + skip, frames.begin() + count);
}

std::vector<StackFrame> SymbolizeStack(const std::vector<void*>& addresses, StackOrigin origin) {
  // Tables are keyed by file and built on first need, so each file is mapped at most once per
  // call.
  std::map<std::string, std::unique_ptr<ElfFunctionTable>> tables;
  std::string programName;
  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  for (void* address : addresses) {
    StackFrame frame;
    frame.Address = reinterpret_cast<uintptr_t>(address);
    // A return address may already lie in the next function after a call that never returns;
    // a faulting instruction may be the first of its function.
    const bool exact = origin == StackOrigin::Interrupted && frames.empty();
    // A return address of 0x1000 right after a final call is looked up as 0x0fff, inside the
    // calling function; only the first frame of an interrupted stack is taken exactly.
    const uintptr_t lookup = frame.Address > 0 && !exact ? frame.Address - 1 : frame.Address;
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(lookup), &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
        module != nullptr) {
      // The main program's link_map entry has an empty name, so its path is read once from
      // /proc/self/exe.
      const bool isProgram = module->l_name == nullptr || module->l_name[0] == '\0';
      if (isProgram && programName.empty()) programName = ProgramFileName();
      frame.Module = isProgram ? programName : std::string(module->l_name);
      frame.ModuleOffset = frame.Address - module->l_addr;
      if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        frame.Function = Demangle(info.dli_sname);
        frame.FunctionOffset = frame.Address - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else {
        const std::string file = isProgram ? std::string(kProgramFile) : frame.Module;
        auto& table = tables[file];
        if (!table) table = std::make_unique<ElfFunctionTable>(file);
        // Symbol values are link-time addresses, so the load bias l_addr is removed for the search
        // and added back for the offset.
        if (auto hit = table->FunctionAt(lookup - module->l_addr)) {
          // Name is not terminated, so it is copied into a std::string before demangling.
          frame.Function = Demangle(std::string(hit->Name).c_str());
          frame.FunctionOffset = frame.Address - (module->l_addr + hit->Start);
        }
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string FormatStackFrame(const StackFrame& frame) {
  if (!frame.Function.empty()) {
    std::string text = frame.Function + " + " + Hex(frame.FunctionOffset);
    if (!frame.Module.empty()) text += " (" + frame.Module + ")";
    return text;
  }
  if (!frame.Module.empty()) return "?? (" + frame.Module + " + " + Hex(frame.ModuleOffset) + ")";
  return "??";
}

}  // namespace quorvel::platform
