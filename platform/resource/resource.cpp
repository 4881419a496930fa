/*
 * Finds the resource table a module exports under one symbol and answers the Win32-style look-ups
 * from it. directoryOf turns a module base into that module's table. It walks the loaded objects
 * to find the one that starts at the base, reopens it by file name without loading anything new,
 * and looks up the symbol. It keeps the symbol only when dladdr places it in that same module.
 * Every failure returns null or zero and records a code through SetLastError.
 */
#include "platform/resource/resource.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qul {

namespace {

// Only ASCII letters are folded, so other bytes, 8-bit ones included, must match exactly. The loop
// stops at the first terminator, so "Greetin" against "greeting" ends with 'g' left over and
// fails.
bool sameText(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return *a == *b;
}

// The loaded object whose mapping starts at base: its file name ("" for the
// main program).
struct ObjectSearch {
  std::uintptr_t base;
  bool found = false;
  std::string name;
};

int matchObject(dl_phdr_info* info, size_t, void* arg) {
  auto* search = static_cast<ObjectSearch*>(arg);
  // UINTPTR_MAX means no PT_LOAD header was seen, and such an object is passed over.
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
  }
  if (lowest == UINTPTR_MAX) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The run-time address of the lowest load segment, rounded down to a page, is what the handle is
  // compared with.
  const std::uintptr_t start = (info->dlpi_addr + lowest) & ~(page - 1);
  if (start != search->base) return 0;
  search->found = true;
  search->name = info->dlpi_name ? info->dlpi_name : "";
  // Returning 1 stops dl_iterate_phdr, which then returns 1 too. A result of 0 means no object
  // matched.
  return 1;
}

// The resource directory exported by exactly this module; null with the last
// error set.
const ResourceDirectory* directoryOf(ModuleBase module) {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(module)};
  if (module == nullptr || ::dl_iterate_phdr(matchObject, &search) == 0 || !search.found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The main program has an empty name and is reached only through dlopen(nullptr). RTLD_NOLOAD
  // makes the named case fail instead of loading a library that is not mapped.
  void* handle = search.name.empty() ? ::dlopen(nullptr, RTLD_LAZY)
                                     : ::dlopen(search.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = ::dlsym(handle, QUL_RESOURCE_DIRECTORY_SYMBOL);
  // The module stays loaded: the caller named it by an address inside it.
  ::dlclose(handle);
  Dl_info owner{};
  // dlsym on a handle also searches other modules, so the symbol may belong to one of them.
  // Checking its base keeps a module from answering with another module's table.
  if (symbol == nullptr || ::dladdr(symbol, &owner) == 0 || owner.dli_fbase != module) {
    SetLastError(res::ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return static_cast<const ResourceDirectory*>(symbol);
}

// Compares addresses, not contents, so a copy of a real entry is refused.
bool belongsTo(const ResourceDirectory* dir, HRSRC resource) {
  for (DWORD i = 0; i < dir->count; ++i) {
    if (&dir->entries[i] == resource) return true;
  }
  return false;
}

}  // namespace

ModuleBase moduleBaseOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return info.dli_fbase;
}

HRSRC FindResource(ModuleBase module, const char* name, const char* type) {
  const ResourceDirectory* dir = directoryOf(module);
  if (dir == nullptr) return nullptr;
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool typeSeen = false;
  for (DWORD i = 0; i < dir->count; ++i) {
    const ResourceEntry& entry = dir->entries[i];
    if (!sameText(entry.type, type)) continue;
    typeSeen = true;
    if (sameText(entry.name, name)) return &entry;
  }
  SetLastError(typeSeen ? res::ERROR_RESOURCE_NAME_NOT_FOUND : res::ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HRESDATA LoadResource(ModuleBase module, HRSRC resource) {
  const ResourceDirectory* dir = directoryOf(module);
  if (dir == nullptr) return nullptr;
  if (resource == nullptr || !belongsTo(dir, resource)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return resource->data;
}

const void* LockResource(HRESDATA loaded) {
  if (loaded == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return loaded;
}

DWORD SizeofResource(ModuleBase module, HRSRC resource) {
  const ResourceDirectory* dir = directoryOf(module);
  if (dir == nullptr) return 0;
  if (resource == nullptr || !belongsTo(dir, resource)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return resource->size;
}

}  // namespace qul
