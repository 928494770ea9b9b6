// The commit charge of pools on Windows follows what their owners use: a pool
// is only reserved until it grows, and grows in steps, so that pages never
// reached are never committed. Shown with VirtualQuery, which tells for each
// range of a reservation whether it is committed or only reserved:
//  - a bare pool: reserved whole, nothing committed; each growth commits the
//    steps it covers and nothing beyond, and the committed pages are zero
//    and writable;
//  - the lattice: a block's pool is reserved when its first slot is made,
//    with its records committed, and its arrays are committed step by step
//    as its slots are made; a chunk's blocks beyond the slots made are not
//    even reserved;
//  - the run's storage: after making the slots a run reaches (32,768), what
//    is committed for them in all.
// Prints what it finds; exit status 1 on any check that fails.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "base/mem.h"
#include "sim/context.h"
#include "sim/lattice.h"

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++g_failures;
  }
}

// The bytes of the reservation that starts at base: committed, and reserved
// but not committed.
struct Charge {
  size_t committed = 0, reserved = 0;
};
Charge charge_of(const void* base) {
  Charge c;
  const char* at = static_cast<const char*>(base);
  MEMORY_BASIC_INFORMATION info;
  while (VirtualQuery(at, &info, sizeof info) == sizeof info && info.AllocationBase == base) {
    if (info.State == MEM_COMMIT) c.committed += info.RegionSize;
    if (info.State == MEM_RESERVE) c.reserved += info.RegionSize;
    at += info.RegionSize;
  }
  return c;
}

// The state of the page at p: MEM_COMMIT, MEM_RESERVE or MEM_FREE.
DWORD state_at(const void* p) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(p, &info, sizeof info) != sizeof info) return 0;
  return info.State;
}

constexpr size_t kMiB = size_t{1} << 20;

double mib(size_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

void bare_pool() {
  Mem m{};
  const size_t bytes = 5 * kMiB + 12345;
  auto* p = static_cast<unsigned char*>(mem_pool_reserve(&m, bytes));
  check(p != nullptr, "a pool is reserved");
  if (!p) return;
  Charge c = charge_of(p);
  std::printf("pool of %zu bytes, reserved:      %zu committed, %zu reserved\n", bytes, c.committed,
              c.reserved);
  check(c.committed == 0 && c.reserved >= bytes, "a new pool is reserved, none of it committed");

  check(mem_pool_grow(&m, p, 100) == MEM_POOL_STEP, "the first growth is one step");
  c = charge_of(p);
  std::printf("grown to 100 bytes:               %zu committed, %zu reserved\n", c.committed,
              c.reserved);
  check(c.committed == MEM_POOL_STEP, "one step committed");
  check(state_at(p + MEM_POOL_STEP - 1) == MEM_COMMIT && state_at(p + MEM_POOL_STEP) == MEM_RESERVE,
        "the commit ends where the step does");
  bool zero = true;
  for (size_t i = 0; i < MEM_POOL_STEP; i += 4096) zero = zero && p[i] == 0;
  check(zero, "committed pages are zero");
  p[0] = 1;
  p[MEM_POOL_STEP - 1] = 2;

  check(mem_pool_grow(&m, p, 2 * MEM_POOL_STEP + 1) == 3 * MEM_POOL_STEP,
        "a growth covers whole steps");
  c = charge_of(p);
  std::printf("grown to 2 MiB + 1 byte:          %zu committed, %zu reserved\n", c.committed,
              c.reserved);
  check(c.committed == 3 * MEM_POOL_STEP && c.reserved + c.committed >= bytes,
        "three steps committed");
  check(p[0] == 1 && p[MEM_POOL_STEP - 1] == 2 && p[3 * MEM_POOL_STEP - 1] == 0, "contents kept");

  check(mem_pool_grow(&m, p, bytes) == bytes, "the last step ends at the pool's end");
  c = charge_of(p);
  check(c.committed >= bytes && c.reserved == 0, "all of the pool committed");
  p[bytes - 1] = 3;
  mem_pool_release(&m, p);
  check(state_at(p) == MEM_FREE, "a released pool is returned whole");
  mem_destroy(&m);
}

void lattice_blocks(SimContext* ctx) {
  Lattice* l = lattice_init(ctx);
  check(l != nullptr, "lattice brought up");
  if (!l) return;
  const Slot* first = lattice_get_slot(l, 0);
  check(first != nullptr, "slot 0 made");
  if (!first) return;
  const SlotChunk* chunk = l->chunks[0];
  const size_t records = sizeof(Slot) * BLOCK_SLOTS;

  Charge c = charge_of(chunk->blocks[0]);
  std::printf("block 0 after slot 0:             %.3f MiB committed, %.3f MiB reserved\n",
              mib(c.committed), mib(c.reserved));
  check(c.committed >= records && c.committed < records + MEM_POOL_STEP,
        "the records committed, and at most a step of arrays");
  check(c.reserved > 8 * kMiB, "the rest of the block only reserved");
  check(chunk->blocks[1] == nullptr, "no second block yet");

  lattice_get_slot(l, 4000);
  const Charge c4000 = charge_of(chunk->blocks[0]);
  std::printf("block 0 after slot 4,000:         %.3f MiB committed, %.3f MiB reserved\n",
              mib(c4000.committed), mib(c4000.reserved));
  check(c4000.committed > c.committed && c4000.reserved > 0, "commit follows the slots made");

  // The slots a run reaches: 32,768 after its fold, in two blocks.
  lattice_get_slot(l, 2 * BLOCK_SLOTS - 1);
  size_t committed = 0, reserved = 0;
  int blocks = 0;
  for (const Slot* block : chunk->blocks) {
    if (!block) continue;
    const Charge b = charge_of(block);
    committed += b.committed;
    reserved += b.reserved;
    ++blocks;
  }
  std::printf(
      "the run's 32,768 slots:           %d blocks, %.3f MiB committed, %.3f MiB reserved\n",
      blocks, mib(committed), mib(reserved));
  check(blocks == 2 && reserved == 0 && committed < 24 * kMiB, "two blocks, committed whole");
  lattice_free(l);
}

}  // namespace

int main() {
  bare_pool();
  SimContext ctx;
  sim_context_init(&ctx, 1);
  lattice_blocks(&ctx);
  sim_context_destroy(&ctx);
  std::printf(g_failures ? "%d check(s) failed\n" : "all as expected\n", g_failures);
  return g_failures ? 1 : 0;
}
