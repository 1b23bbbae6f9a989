#include "core/random.hpp"

#include <sys/random.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sorvex::core {
namespace {

// Bumped in every forked child; a thread's buffer filled under an older generation is discarded.
std::atomic<unsigned> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_atfork_installed = [] {
  pthread_atfork(nullptr, nullptr, &on_fork_child);
  return true;
}();

void fill_from_kernel(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

struct Buffer {
  static constexpr std::size_t kSize = 512;
  unsigned char bytes[kSize];
  std::size_t pos = kSize;  // empty
  unsigned generation = 0;
};

thread_local Buffer t_buffer;

}  // namespace

void random_bytes(void* out, std::size_t n) {
  (void)g_atfork_installed;
  auto* dst = static_cast<unsigned char*>(out);
  Buffer& buf = t_buffer;
  unsigned gen = g_fork_generation.load(std::memory_order_relaxed);
  if (buf.generation != gen) {
    buf.pos = Buffer::kSize;
    buf.generation = gen;
  }
  if (n > Buffer::kSize / 2) {
    fill_from_kernel(dst, n);
    return;
  }
  if (Buffer::kSize - buf.pos < n) {
    fill_from_kernel(buf.bytes, Buffer::kSize);
    buf.pos = 0;
  }
  std::memcpy(dst, buf.bytes + buf.pos, n);
  // Bytes handed out are wiped so a later memory disclosure cannot replay them.
  std::memset(buf.bytes + buf.pos, 0, n);
  buf.pos += n;
}

}  // namespace sorvex::core
