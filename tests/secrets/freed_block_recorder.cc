// An allocator shim for the secret-residue test, loaded with LD_PRELOAD into
// the program under test. Every block the program frees is written, with
// its contents as they were at the moment of freeing, to the file named by
// VP_FREED_BLOCKS_FILE; when the process ends (exit, or _exit as the program
// ends itself) every block still allocated is written too. The test then
// searches both for keys.
//
// Record: kind (8 bytes: 'F' freed, 'L' live at exit), size (8 bytes), bytes.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t n);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_memalign(size_t align, size_t n);
}

namespace {

int out_fd = -1;
std::atomic_flag busy = ATOMIC_FLAG_INIT;

// The live blocks: open addressing over pointers, 0 empty, 1 a removed slot.
constexpr size_t kSlots = size_t{1} << 22;
constexpr uintptr_t kRemoved = 1;
uintptr_t* live = nullptr;

void Lock() {
  while (busy.test_and_set(std::memory_order_acquire)) {
  }
}
void Unlock() {
  busy.clear(std::memory_order_release);
}

size_t SlotOf(uintptr_t p) {
  return (p >> 4) * 0x9E3779B97F4A7C15ULL % kSlots;
}

void Insert(void* ptr) {
  if (live == nullptr || ptr == nullptr) return;
  const auto p = reinterpret_cast<uintptr_t>(ptr);
  for (size_t i = SlotOf(p), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
    if (live[i] == 0 || live[i] == kRemoved) {
      live[i] = p;
      return;
    }
  }
}

void Erase(void* ptr) {
  if (live == nullptr) return;
  const auto p = reinterpret_cast<uintptr_t>(ptr);
  for (size_t i = SlotOf(p), n = 0; n < kSlots && live[i] != 0; i = (i + 1) % kSlots, ++n) {
    if (live[i] == p) {
      live[i] = kRemoved;
      return;
    }
  }
}

void Record(uint64_t kind, void* p) {
  if (out_fd < 0 || p == nullptr) return;
  uint64_t header[2] = {kind, malloc_usable_size(p)};
  iovec parts[2] = {{header, sizeof header}, {p, static_cast<size_t>(header[1])}};
  const int saved = errno;
  (void)!::writev(out_fd, parts, 2);
  errno = saved;
}

void DumpLive() {
  Lock();
  if (out_fd >= 0 && live != nullptr) {
    for (size_t i = 0; i < kSlots; ++i) {
      if (live[i] > kRemoved) Record('L', reinterpret_cast<void*>(live[i]));
    }
    ::close(out_fd);
    out_fd = -1;
  }
  Unlock();
}

__attribute__((constructor)) void Start() {
  const char* path = std::getenv("VP_FREED_BLOCKS_FILE");
  if (path == nullptr) return;
  void* t = ::mmap(nullptr, kSlots * sizeof(uintptr_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (t == MAP_FAILED) return;
  Lock();
  live = static_cast<uintptr_t*>(t);
  out_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  Unlock();
}

__attribute__((destructor)) void Finish() {
  DumpLive();
}

void* Track(void* p) {
  if (p == nullptr) return p;
  Lock();
  Insert(p);
  Unlock();
  return p;
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  return Track(__libc_malloc(n));
}

void free(void* p) {
  if (p == nullptr) return;
  Lock();
  Record('F', p);
  Erase(p);
  Unlock();
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  return Track(__libc_calloc(n, size));
}

// As malloc, copy, free, so that the old block is recorded as freed with
// what it held.
void* realloc(void* p, size_t n) {
  if (p == nullptr) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  void* q = malloc(n);
  if (q == nullptr) return nullptr;
  const size_t old = malloc_usable_size(p);
  std::memcpy(q, p, old < n ? old : n);
  free(p);
  return q;
}

void* reallocarray(void* p, size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, n * size);
}

void* memalign(size_t align, size_t n) {
  return Track(__libc_memalign(align, n));
}

void* aligned_alloc(size_t align, size_t n) {
  return memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  return memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), n);
}

// The program ends itself with _exit, which runs no destructor: the live
// blocks are written first.
void _exit(int status) {
  DumpLive();
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

void _Exit(int status) {
  _exit(status);
}

}  // extern "C"
