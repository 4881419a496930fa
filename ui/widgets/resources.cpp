/*
 * Finds numbered resources in a module through the platform's FindResource and LoadResource,
 * naming each resource by its decimal number. Strings come back cut at their zero byte, and
 * bitmaps are handed back only after their BMP header checks out. The current resource module is
 * kept in an atomic; while it is null, lookups fall back to the main program's base, found by
 * walking the loader's object list.
 */
#include "ui/widgets/resources.h"

#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qul {

namespace {

std::atomic<ModuleBase> gResourceModule{nullptr};

// The main program's base: the first object the loader lists.
int firstObject(dl_phdr_info* info, size_t, void* arg) {
  // Takes the lowest loadable segment address, adds the load offset and rounds down to a page.
  // With 4096-byte pages and a page-aligned dlpi_addr, a lowest address of 0x1234 gives dlpi_addr
  // + 0x1000.
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest) {
      lowest = info->dlpi_phdr[i].p_vaddr;
    }
  }
  // Returning 0 moves on to the next object and returning 1 stops the walk, so only the first
  // object with a loadable segment counts; if no object has one, base stays 0 (null).
  if (lowest == UINTPTR_MAX) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  *static_cast<std::uintptr_t*>(arg) = (info->dlpi_addr + lowest) & ~(page - 1);
  return 1;
}

ModuleBase mainProgram() {
  std::uintptr_t base = 0;
  ::dl_iterate_phdr(firstObject, &base);
  return reinterpret_cast<ModuleBase>(base);
}

std::string_view resourceBytes(ModuleBase module, unsigned id, const char* type) {
  // A null module, a missing resource and a failed lock all give an empty view.
  if (module == nullptr) return {};
  const std::string name = std::to_string(id);
  HRSRC found = FindResource(module, name.c_str(), type);
  if (found == nullptr) return {};
  const void* bytes = LockResource(LoadResource(module, found));
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), SizeofResource(module, found)};
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // Reads four little-endian bytes starting at `at`; bmpSize requires 54 bytes before it reads at
  // offsets up to 30 (bytes 30..33).
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

ModuleBase AfxGetResourceHandle() {
  ModuleBase m = gResourceModule.load();
  return m != nullptr ? m : mainProgram();
}

void AfxSetResourceHandle(ModuleBase module) { gResourceModule.store(module); }

ModuleBase resourceBaseOf(HMODULE library) {
  if (library == nullptr) return nullptr;
  void* directory = GetProcAddress(library, QUL_RESOURCE_DIRECTORY_SYMBOL);
  return directory != nullptr ? moduleBaseOf(directory) : nullptr;
}

std::string LoadResString(ModuleBase module, unsigned id) {
  std::string_view text = resourceBytes(module, id, "STRING");
  // A string resource may carry its terminating zero; the text ends there.
  const std::size_t end = text.find('\0');
  return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

std::string_view LoadBitmapBytes(ModuleBase module, int id) {
  // Negative numbers are turned away before the cast, where −1 would otherwise become a huge
  // unsigned name.
  if (id < 0) return {};
  std::string_view bmp = resourceBytes(module, static_cast<unsigned>(id), "BITMAP");
  int w = 0, h = 0;
  return bmpSize(bmp, &w, &h) ? bmp : std::string_view{};
}

bool bmpSize(std::string_view bmp, int* width, int* height) {
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') return false;
  const std::uint32_t offset = le32(bmp, 10);
  const auto w = static_cast<std::int32_t>(le32(bmp, 18));
  const auto h = static_cast<std::int32_t>(le32(bmp, 22));
  const unsigned bits = static_cast<unsigned char>(bmp[28]) | (static_cast<unsigned char>(bmp[29]) << 8);
  const std::uint32_t compression = le32(bmp, 30);
  // Only 24-bit uncompressed images with positive sizes up to 4096 pass, so a negative height
  // (top-down rows) is rejected.
  if (bits != 24 || compression != 0 || w <= 0 || h <= 0 || w > 4096 || h > 4096) return false;
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * 3 + 3) & ~3ull;
  // Rows are padded to four bytes, so width 25 gives a 76-byte stride, and a 24×48 picture needs
  // 54 + 72 × 48 = 3510 bytes. The sum is taken in 64 bits, and the outputs are written only after
  // every check passes.
  if (offset < 54 || offset + stride * static_cast<std::uint64_t>(h) > bmp.size()) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace qul
