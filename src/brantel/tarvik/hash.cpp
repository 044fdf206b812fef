// The per-process hash key.
#include "hash.hpp"

#include <sys/random.h>

#include <chrono>

namespace tarvik {

HashKey hash_key{};

void draw_hash_key() noexcept {
  HashKey key{};
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    // No entropy yet (very early boot): the clock and an address still
    // differ from one process to the next.
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&key));
    for (uint64_t i = 0; i < 4; ++i) key.word[i] = detail::fold(now ^ (i * 0x9e3779b97f4a7c15ull), address | 1);
  }
  hash_key = key;
}

}  // namespace tarvik
