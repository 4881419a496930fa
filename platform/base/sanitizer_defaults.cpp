// Sanitizer runtime settings for every program of a sanitizer build; options
// given in the environment (ASAN_OPTIONS, LSAN_OPTIONS) still override them.
//
// intercept_tls_get_addr=0: the runtime we build with (GCC 12's libasan) works
// out where a loaded library's thread-local block lies with a guess made for
// glibc before 2.25: a block that starts 16 bytes past a page boundary is taken
// to carry a {size, start} header in the 16 bytes before it. With a current
// glibc the block comes from the sanitizer's own malloc, and those 16 bytes are
// the allocator's chunk header, so the leak check at exit scans a range such as
// 0x347-0x2c00001449 and dies ("Tracer caught signal 11", "LeakSanitizer has
// encountered a fatal error") after the program has done its work. Where the
// block lands depends only on the allocations made before it, so a program that
// loads a library with thread-locals (drvsetup.so) crashed on every run of some
// builds and never in others. With the setting off nothing is lost: the runtime
// records every other such block with size 0, and the blocks stay visible to the
// leak check as ordinary heap blocks that glibc's thread vector points to.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

