// The minimal one-pass learn + encode of an Arrow string column: the least
// work any exact encoder of first-seen codes has to do on these buffers.
// Each row: its bounds from the offsets, a fold-multiply hash, a probe of an
// open-addressing table of 16-byte slots (hash, code, arena offset, length),
// a byte compare against the arena, a copy into the arena when the label is
// new, the code written. The slot of the row a fixed distance ahead is
// prefetched. Asked to, it lays blocks of 2 MB and more on huge pages. No checks beyond what correctness on valid input needs: this
// is a yardstick, built by benchmarks/bench_floor.py, not a library.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Slot {
    uint32_t hash;    // the hash's high half; 0 marks an empty slot
    uint32_t code;
    uint32_t offset;  // of the label's bytes in the arena
    uint32_t length;
};
static_assert(sizeof(Slot) == 16);

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSeed = 0xD6E8FEB86659FD93ull;
constexpr int kAhead = 16;  // rows between a slot's prefetch and its probe

__extension__ typedef unsigned __int128 Wide;

constexpr size_t kHugePage = size_t{2} << 20;

// A block of at least `bytes`; with huge_pages, from 2 MB on, aligned to 2 MB and advised onto huge
// pages (granted where transparent huge pages are in madvise mode or always). Freed with std::free.
void* block(size_t bytes, bool zeroed, bool huge_pages) {
    if (!huge_pages || bytes < kHugePage) return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) {
        madvise(p, rounded, MADV_HUGEPAGE);
        if (zeroed) std::memset(p, 0, rounded);
    }
    return p;
}

inline uint64_t fold(uint64_t a, uint64_t b) {
    const Wide p = static_cast<Wide>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

inline uint64_t hash_bytes(const uint8_t* p, uint32_t n) {
    uint64_t h = kSeed ^ n;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = fold(h ^ w, kMul);
        p += 8;
        n -= 8;
    }
    if (n != 0) {
        uint64_t w = 0;
        for (uint32_t k = 0; k < n; ++k) w |= static_cast<uint64_t>(p[k]) << (8 * k);
        h = fold(h ^ w, kMul);
    }
    return h;
}

// A word at a time, the tail a byte at a time: no library call for short labels.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (uint32_t k = 0; k < n; ++k) {
        if (a[k] != b[k]) return false;
    }
    return true;
}

inline uint32_t tag_of(uint64_t h) {
    const uint32_t t = static_cast<uint32_t>(h >> 32);
    return t == 0 ? 1 : t;
}

struct Table {
    Slot* slots = nullptr;
    uint64_t mask = 0;
    uint64_t used = 0;
    bool huge_pages = false;

    bool init(uint64_t capacity) {
        slots = static_cast<Slot*>(block(capacity * sizeof(Slot), true, huge_pages));
        mask = capacity - 1;
        return slots != nullptr;
    }

    // Doubles the table at half load; a slot keeps only its hash's high half, so each
    // label's hash is recomputed from the arena.
    bool grow(const uint8_t* arena) {
        const uint64_t old_capacity = mask + 1;
        Slot* old = slots;
        if (!init(old_capacity * 2)) return false;
        for (uint64_t i = 0; i < old_capacity; ++i) {
            if (old[i].hash == 0) continue;
            const uint64_t h = hash_bytes(arena + old[i].offset, old[i].length);
            uint64_t at = h & mask;
            while (slots[at].hash != 0) at = (at + 1) & mask;
            slots[at] = old[i];
        }
        std::free(old);
        return true;
    }
};

}  // namespace

extern "C" {

// Encodes rows [0, n) of a string array (offsets: n + 1 int32 values,
// data: the bytes they index) into codes[0, n), first seen first. Returns
// the number of distinct labels, or -1 if memory ran out. huge_pages != 0
// lays the table and the arena, from 2 MB on, on huge pages.
int64_t floor_encode(const int32_t* offsets, const uint8_t* data, int64_t n, int64_t* codes, int huge_pages) {
    Table table;
    table.huge_pages = huge_pages != 0;
    if (!table.init(1024)) return -1;
    uint64_t arena_capacity = 1 << 16, arena_used = 0;
    uint8_t* arena = static_cast<uint8_t*>(block(arena_capacity, false, table.huge_pages));
    if (arena == nullptr) return -1;
    uint64_t ahead[kAhead];
    const int64_t primed = n < kAhead ? n : kAhead;
    for (int64_t i = 0; i < primed; ++i) {
        ahead[i] = hash_bytes(data + offsets[i], static_cast<uint32_t>(offsets[i + 1] - offsets[i]));
        __builtin_prefetch(&table.slots[ahead[i] & table.mask]);
    }
    uint32_t next_code = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t h = ahead[i % kAhead];
        if (i + kAhead < n) {
            const int64_t j = i + kAhead;
            const uint64_t hj = hash_bytes(data + offsets[j], static_cast<uint32_t>(offsets[j + 1] - offsets[j]));
            ahead[j % kAhead] = hj;
            __builtin_prefetch(&table.slots[hj & table.mask]);
        }
        const uint8_t* label = data + offsets[i];
        const uint32_t length = static_cast<uint32_t>(offsets[i + 1] - offsets[i]);
        const uint32_t tag = tag_of(h);
        uint64_t at = h & table.mask;
        for (;;) {
            Slot& s = table.slots[at];
            if (s.hash == tag && s.length == length && same_bytes(arena + s.offset, label, length)) {
                codes[i] = s.code;
                break;
            }
            if (s.hash == 0) {
                if (arena_used + length > arena_capacity) {
                    while (arena_used + length > arena_capacity) arena_capacity *= 2;
                    uint8_t* grown = static_cast<uint8_t*>(block(arena_capacity, false, table.huge_pages));
                    if (grown != nullptr) std::memcpy(grown, arena, arena_used);
                    std::free(arena);
                    if (grown == nullptr) {
                        std::free(table.slots);
                        return -1;
                    }
                    arena = grown;
                }
                std::memcpy(arena + arena_used, label, length);
                s = Slot{tag, next_code, static_cast<uint32_t>(arena_used), length};
                arena_used += length;
                codes[i] = next_code++;
                if (++table.used * 2 > table.mask + 1 && !table.grow(arena)) {
                    std::free(arena);
                    return -1;
                }
                break;
            }
            at = (at + 1) & table.mask;
        }
    }
    std::free(arena);
    std::free(table.slots);
    return next_code;
}

}  // extern "C"
