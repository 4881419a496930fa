/*
 * Creates and frees each Document in its own anonymous mapping below 4 GiB, so that handle() can
 * truncate its address to 32 bits.
 */
#include "render/document.h"

#include <sys/mman.h>

#include <new>

namespace qul::render {

namespace {

size_t mappingSize() { return (sizeof(Document) + 4095) & ~size_t{4095}; }

}  // namespace

Document* Document::create() {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
  flags |= MAP_32BIT;
#endif
  void* p = mmap(reinterpret_cast<void*>(0x10000000), mappingSize(), PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Rejects a mapping that ends above 4 GiB, where the handle would lose address bits.
  if (reinterpret_cast<uintptr_t>(p) > 0xFFFFFFFFu - mappingSize()) {
    munmap(p, mappingSize());
    return nullptr;
  }
  return new (p) Document();
}

void Document::destroy(Document* doc) {
  if (!doc) return;
  doc->~Document();
  munmap(doc, mappingSize());
}

}  // namespace qul::render
