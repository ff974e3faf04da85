// The kernel program compiled as host C++ for the emulator (tests only),
// and the launch machinery: block and thread orders, fibers for blocks that
// meet at barriers, the fenced shared-memory arena, float-atomic counts.
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zodi-gpu/tests/support/emu_shim.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
// Set when the compiler builds with AddressSanitizer, which changes how fibers switch and how the
// shared arena is guarded below.
#define ZODI_EMU_ASAN 1
#else
// Without AddressSanitizer the shared arena is checked by fence bytes instead of poisoning, and
// fiber switches skip the sanitizer calls.
#define ZODI_EMU_ASAN 0
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace zodi_gpu_emu {

// Written by emulate_launch and resume before each thread runs; one copy suffices because every
// emulated thread runs on the same host thread.
EmuDim3 threadIdx;
EmuDim3 blockIdx;
EmuDim3 blockDim;
EmuDim3 gridDim;

// Dynamic shared memory: `zk_shm`, the name the kernels declare, starts
// kShmGuard bytes into a fenced arena, so that a block's declared bytes are
// followed (and preceded) by guard regions the emulator checks.
constexpr std::size_t kShmGuard = 16 * 1024;
// The most dynamic shared memory a launch may declare; emulate_launch faults on a larger request
// before running any block.
constexpr std::size_t kShmMax = 64 * 1024;
extern "C" {
// Laid out as guard, up to kShmMax usable bytes, guard; extern "C" keeps the name unmangled so the
// assembler directive below can refer to it.
alignas(64) unsigned char zodi_emu_shared_arena[kShmGuard + kShmMax + kShmGuard];
// Declared but never defined in C++; the assembler directive below places this symbol inside the
// arena.
extern float zk_shm[];
}
// Makes zk_shm an alias for the arena address plus the guard size, so kernel reads and writes
// through zk_shm land just after the leading guard.
asm(".globl zk_shm\n.set zk_shm, zodi_emu_shared_arena + 16384\n");
// The offset in the directive is a literal and cannot follow the constant, so this assertion fails
// the build if the two ever differ.
static_assert(kShmGuard == 16384, "the symbol above sits kShmGuard bytes into the arena");

// The joined program text (generated from zodi-gpu/src/cuda/program/*.cu).
#include "kernel_program.inc"

}  // namespace zodi_gpu_emu

#pragma GCC diagnostic pop

// Fiber switching on x86-64 (see the fibers below).
#if defined(__x86_64__)
extern "C" void zodi_emu_switch(void** save_sp, void* load_sp);
// Entry trampoline for a new fiber: it aligns the stack to 16 bytes and calls zodi_emu_fiber_main,
// which never returns, so the trailing ud2 is not reached.
extern "C" void zodi_emu_fiber_start();
extern "C" [[noreturn]] void zodi_emu_fiber_main();
// The switch pushes the six callee-saved registers and an 8-byte slot holding MXCSR and the x87
// control word. It stores the stack pointer through save_sp, loads load_sp, then restores that
// stack's slot and registers in reverse order. The final ret resumes wherever that stack last
// called the switch.
asm(R"(
    .text
    .globl zodi_emu_switch
    .hidden zodi_emu_switch
    .type zodi_emu_switch, @function
zodi_emu_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size zodi_emu_switch, .-zodi_emu_switch

    .globl zodi_emu_fiber_start
    .hidden zodi_emu_fiber_start
    .type zodi_emu_fiber_start, @function
zodi_emu_fiber_start:
    andq $-16, %rsp
    call zodi_emu_fiber_main
    ud2
    .size zodi_emu_fiber_start, .-zodi_emu_fiber_start
)");
#endif

namespace zodi_gpu::testing {

namespace {

// Reads one kernel argument from its parameter slot. Pointers are stored as 64-bit addresses
// whatever the host pointer width; other types are copied bytewise, so the slot need not be
// aligned.
template <class T>
T emu_arg(void* p) {
  if constexpr (std::is_pointer_v<T>) {
    std::uint64_t address;
    std::memcpy(&address, p, sizeof address);
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(address));
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

// One signature character per parameter type; any type not listed yields '?', so the string shows
// which arguments the table cannot describe.
template <class T>
constexpr char emu_code() {
  if constexpr (std::is_pointer_v<T>) return 'p';
  else if constexpr (std::is_same_v<T, int>) return 'i';
  else if constexpr (std::is_same_v<T, float>) return 'f';
  else if constexpr (std::is_same_v<T, zodi_gpu_emu::Float4>) return 'v';
  else return '?';
}

template <class... A, std::size_t... I>
void emu_call(void (*f)(A...), void** params, std::index_sequence<I...>) {
  f(emu_arg<A>(params[I])...);
}

// The kernel is a template argument, so the lambda needs no capture. Its parameter types are
// deduced from the second argument to build both the decoder and the signature string.
template <auto F, class... A>
EmuKernel make_entry(const char* name, void (*)(A...)) {
  return EmuKernel{name, [](void** params) { emu_call(F, params, std::index_sequence_for<A...>{}); },
                   std::string{emu_code<A>()...}};
}

// Writes each kernel name once as text and once as the function.
#define entry(name, fn) make_entry<fn>(name, fn)

}  // namespace

// The table is built on the first call and reused afterwards; its entries point to the kernel
// program compiled into this file.
const std::vector<EmuKernel>& emulated_kernels() {
  using namespace zodi_gpu_emu;
  static const std::vector<EmuKernel> table = {
      entry("rg_accum", &rg_accum),
      entry("rg_sumsq", &rg_sumsq),
      entry("rg_finalize", &rg_finalize),
      entry("msd_accum", &msd_accum),
      entry("msd_finalize", &msd_finalize),
      entry("rmsd_centroid", &rmsd_centroid),
      entry("rmsd_cov", &rmsd_cov),
      entry("rmsd_raw_accum", &rmsd_raw_accum),
      entry("rmsd_finalize", &rmsd_finalize),
      entry("distance_to_point", &distance_to_point),
      entry("distance_to_reference", &distance_to_reference),
      entry("pairwise_distance", &pairwise_distance),
      entry("distance_from_com_min", &distance_from_com_min),
      entry("mindist_pairs", &mindist_pairs),
      entry("closest_atom_point", &closest_atom_point),
      entry("search_neighbors_count", &search_neighbors_count),
      entry("min_dist_a", &min_dist_a),
      entry("min_dist_b", &min_dist_b),
      entry("min_dist_a_triclinic", &min_dist_a_triclinic),
      entry("min_dist_b_triclinic", &min_dist_b_triclinic),
      entry("min_dist_points", &min_dist_points),
      entry("max_dist_points", &max_dist_points),
      entry("multipucker_histogram", &multipucker_histogram),
      entry("multipucker_distances", &multipucker_distances),
      entry("multipucker_histogram_from_distances", &multipucker_histogram_from_distances),
      entry("multipucker_normalize_rows", &multipucker_normalize_rows),
      entry("hausdorff_reduce", &hausdorff_reduce),
      entry("atom_map_pairs", &atom_map_pairs),
      entry("closest_min_dist", &closest_min_dist),
      entry("closest_topk", &closest_topk),
      entry("rotate_dihedral_apply", &rotate_dihedral_apply),
      entry("image_coords", &image_coords),
      entry("chirality_volume", &chirality_volume),
      entry("torsion_diffusion_counts", &torsion_diffusion_counts),
      entry("bbox_minmax", &bbox_minmax),
      entry("bbox_area", &bbox_area),
      entry("sasa_approx", &sasa_approx),
      entry("volume_orthorhombic", &volume_orthorhombic),
      entry("volume_cell", &volume_cell),
      entry("randomize_ions_apply", &randomize_ions_apply),
      entry("shift_coords", &shift_coords),
      entry("translate_coords", &translate_coords),
      entry("scale_coords", &scale_coords),
      entry("transform_coords", &transform_coords),
      entry("native_contacts_count", &native_contacts_count),
      entry("gather_selection", &gather_selection),
      entry("replicate_cell", &replicate_cell),
      entry("rmsf_accum", &rmsf_accum),
      entry("mean_structure_accum", &mean_structure_accum),
      entry("align_centroid", &align_centroid),
      entry("align_cov", &align_cov),
      entry("inertia_tensor", &inertia_tensor),
      entry("rmsd_per_res_accum", &rmsd_per_res_accum),
      entry("rdf_hist", &rdf_hist),
      entry("polymer_end_to_end", &polymer_end_to_end),
      entry("polymer_contour_length", &polymer_contour_length),
      entry("polymer_chain_rg", &polymer_chain_rg),
      entry("polymer_bond_hist", &polymer_bond_hist),
      entry("polymer_angle_hist", &polymer_angle_hist),
      entry("group_com_accum", &group_com_accum),
      entry("group_com_finalize", &group_com_finalize),
      entry("group_dipole_accum", &group_dipole_accum),
      entry("group_dipole_finalize", &group_dipole_finalize),
      entry("group_ke_accum", &group_ke_accum),
      entry("orientation_plane", &orientation_plane),
      entry("orientation_vector", &orientation_vector),
      entry("orientation_vector_pbc", &orientation_vector_pbc),
      entry("angle_from_com", &angle_from_com),
      entry("dihedral_from_com", &dihedral_from_com),
      entry("distance_from_com", &distance_from_com),
      entry("water_count", &water_count),
      entry("gist_direct_energy", &gist_direct_energy),
      entry("gist_counts_orient", &gist_counts_orient),
      entry("gist_accumulate_hist", &gist_accumulate_hist),
      entry("hbond_count", &hbond_count),
      entry("hbond_count_angle", &hbond_count_angle),
      entry("msd_time_lag", &msd_time_lag),
      entry("rotacf_time_lag", &rotacf_time_lag),
      entry("xcorr_time_lag", &xcorr_time_lag),
      entry("timecorr_series_lag", &timecorr_series_lag),
      entry("conductivity_total", &conductivity_total),
      entry("conductivity_transference", &conductivity_transference),
      entry("ion_pair_frame_cat", &ion_pair_frame_cat),
      entry("ion_pair_frame_ani", &ion_pair_frame_ani),
      entry("ion_pair_corr_cat", &ion_pair_corr_cat),
      entry("ion_pair_corr_ani", &ion_pair_corr_ani),
      entry("pack_overlap_max", &pack_overlap_max),
      entry("pack_overlap_max_cells", &pack_overlap_max_cells),
      entry("pack_overlap_max_cells_movable", &pack_overlap_max_cells_movable),
      entry("pack_overlap_penalty_cells", &pack_overlap_penalty_cells),
      entry("pack_overlap_grad_cells", &pack_overlap_grad_cells),
      entry("pack_short_tol_penalty_grad_cells", &pack_short_tol_penalty_grad_cells),
      entry("pack_constraint_penalty", &pack_constraint_penalty),
      entry("pack_relax_accum", &pack_relax_accum),
      entry("water_count_fold", &water_count_fold),
      entry("ion_pair_frame_cat_search", &ion_pair_frame_cat_search),
      entry("ion_pair_frame_ani_search", &ion_pair_frame_ani_search),
  };
  return table;
}

#undef entry

namespace {

using zodi_gpu_emu::EmuDim3;

// Filled into a block's declared bytes before the block runs, so a read of shared memory not yet
// written shows up as not-a-number or -1.
constexpr unsigned char kShmPoison = 0xFF;  // every float a not-a-number, every int -1
// Filled around the declared bytes at launch start and compared byte by byte in
// shared_block_check.
constexpr unsigned char kShmFence = 0xA5;

// ---- float-atomic accounting ----------------------------------------------

EmuRunStats* g_stats = nullptr;

// ---- fibers ----------------------------------------------------------------
//
// A context switch saves the callee-saved registers on the current stack
// and moves to another; on x86-64 that is a few instructions (ucontext
// elsewhere, which also saves the signal mask with a system call).

#if defined(__x86_64__)
struct FiberContext {
  // Saved stack pointer; zodi_emu_switch leaves the saved registers and floating-point modes on
  // the stack it points to.
  void* sp = nullptr;
};
#else
struct FiberContext {
  ucontext_t ctx{};
};
#endif

// Each fiber's stack is mapped with MAP_NORESERVE, so unused pages of it need not be backed by
// memory.
constexpr std::size_t kFiberStack = 256 * 1024;

// One emulated thread of a block. done is set when its kernel call returns, and waiting when it
// stops at __syncthreads; the scheduler clears waiting after each phase.
struct Fiber {
  FiberContext ctx;
  void* stack = nullptr;
  EmuDim3 tid;
  bool done = false;
  bool waiting = false;
#if ZODI_EMU_ASAN
  // AddressSanitizer's fake stack for this fiber, kept across switches and released when the fiber
  // exits.
  void* fake_stack = nullptr;
#endif
};

// The scheduler state of the block now running. Fibers grow to the largest block size any launch
// has used and are reused by later launches.
struct FiberBlock {
  std::vector<std::unique_ptr<Fiber>> fibers;
  FiberContext scheduler;
  // Set by resume before each switch in, so fiber_entry and __syncthreads can find the running
  // fiber.
  Fiber* current = nullptr;
  const EmuKernel* kernel = nullptr;
  void** params = nullptr;
  bool active = false;    // fibers running a block
  bool draining = false;  // barriers pass: ending a block after a fault
#if ZODI_EMU_ASAN
  const void* main_bottom = nullptr;
  std::size_t main_size = 0;
#endif
  // Releases the mapped stacks when the process-wide block is destroyed.
  ~FiberBlock() {
    for (auto& f : fibers)
      if (f->stack != nullptr) munmap(f->stack, kFiberStack);
  }
};

// Created on first use and shared by every launch and by __syncthreads.
FiberBlock& fiber_block() {
  static FiberBlock block;
  return block;
}

void fiber_entry();

// Saves the running context into from and continues in to; it returns only when something later
// switches back to from.
void switch_context(FiberContext& from, FiberContext& to) {
#if defined(__x86_64__)
  zodi_emu_switch(&from.sp, to.sp);
#else
  swapcontext(&from.ctx, &to.ctx);
#endif
}

// Makes fiber f start at fiber_entry when it is next switched to.
void fiber_prepare(Fiber& f) {
#if defined(__x86_64__)
  // Rounds the top of the stack down to 16 bytes, then reserves eight 8-byte words under it as the
  // frame zodi_emu_switch expects to pop.
  auto* top = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(f.stack) + kFiberStack) & ~std::uintptr_t{15});
  auto* sp = reinterpret_cast<std::uint64_t*>(top) - 8;
  // Word 0 is the floating-point mode slot, words 1 to 6 are the zeroed registers to pop, and word
  // 7 is the return address.
  std::memset(sp, 0, 8 * sizeof(std::uint64_t));
  unsigned int mxcsr = 0;
  unsigned short fpucw = 0;
  // The fiber starts with the scheduler's current floating-point modes, so kernels round the same
  // way with or without fibers.
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  std::memcpy(sp, &mxcsr, 4);
  std::memcpy(reinterpret_cast<unsigned char*>(sp) + 4, &fpucw, 2);
  // The first switch to this fiber returns into zodi_emu_fiber_start with the stack pointer at the
  // aligned top.
  sp[7] = reinterpret_cast<std::uint64_t>(&zodi_emu_fiber_start);
  f.ctx.sp = sp;
#else
  // Elsewhere ucontext builds the same starting point: a context on the fiber's stack that begins
  // in fiber_entry with no successor.
  getcontext(&f.ctx.ctx);
  f.ctx.ctx.uc_stack.ss_sp = f.stack;
  f.ctx.ctx.uc_stack.ss_size = kFiberStack;
  f.ctx.ctx.uc_link = nullptr;
  makecontext(&f.ctx.ctx, fiber_entry, 0);
#endif
}

// Leaves the running fiber for the scheduler (exiting: the fiber is done).
void to_scheduler(FiberBlock& b, Fiber& f, bool exiting) {
#if ZODI_EMU_ASAN
  // A null fake-stack pointer on exit lets AddressSanitizer drop the fake stack of a fiber that
  // will not run again.
  __sanitizer_start_switch_fiber(exiting ? nullptr : &f.fake_stack, b.main_bottom, b.main_size);
#endif
  switch_context(f.ctx, b.scheduler);
#if ZODI_EMU_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, &b.main_bottom, &b.main_size);
#endif
  (void)exiting;
}

// Runs on the fiber's own stack at its first switch in. It calls the kernel once for this fiber's
// thread, marks it done and switches away for good.
void fiber_entry() {
  FiberBlock& b = fiber_block();
  Fiber& f = *b.current;
#if ZODI_EMU_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &b.main_bottom, &b.main_size);
#endif
  b.kernel->invoke(b.params);
  f.done = true;
  to_scheduler(b, f, true);
}

// Resumes fiber f until it waits at a barrier or ends.
void resume(FiberBlock& b, Fiber& f) {
  // threadIdx is a single global, so it is set to this fiber's index at every switch in; a fiber
  // resumed after a barrier sees its own index again.
  b.current = &f;
  zodi_gpu_emu::threadIdx = f.tid;
#if ZODI_EMU_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f.stack, kFiberStack);
#endif
  switch_context(b.scheduler, f.ctx);
#if ZODI_EMU_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

// ---- orders ----------------------------------------------------------------

struct Order {
  std::uint64_t state;
  std::uint64_t next() {
    // Each call advances the state by a fixed increment and mixes it, so a given seed always
    // yields the same sequence.
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t x = state;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  // 0 .. n-1, shuffled unless the seed is 0.
  std::vector<std::uint32_t> permutation(std::size_t n) {
    std::vector<std::uint32_t> p(n);
    std::iota(p.begin(), p.end(), 0u);
    // Shuffles from the top down, swapping each position with a drawn earlier or equal one. With
    // seed 0 next is never called, the state stays 0, and every order in the launch is the
    // identity.
    if (state != 0)
      for (std::size_t i = n; i > 1; --i) std::swap(p[i - 1], p[next() % i]);
    return p;
  }
};

// Splits a flat index with x varying fastest. For d = {4, 3, 2} and t = 17: x = 17 % 4 = 1, y = 4
// % 3 = 1, z = 17 / 12 = 1, and 1 + 4·1 + 12·1 = 17.
EmuDim3 unflatten(std::uint64_t t, Dim3 d) {
  return EmuDim3{static_cast<unsigned>(t % d.x), static_cast<unsigned>(t / d.x % d.y),
                 static_cast<unsigned>(t / (static_cast<std::uint64_t>(d.x) * d.y))};
}

// ---- shared memory ---------------------------------------------------------
//
// Outside a launch's declared bytes the arena is poisoned for
// AddressSanitizer (reads and writes), and without it fenced: the bytes
// within kShmFenceCheck of either end are filled before each launch and
// checked after each block.

constexpr std::size_t kShmFenceCheck = 2048;

// Fences the whole arena, then under AddressSanitizer poisons the leading guard and everything
// past the declared bytes. A kernel access outside its launch's share is then reported where it
// happens.
void shared_launch_begin(unsigned bytes) {
  unsigned char* arena = zodi_gpu_emu::zodi_emu_shared_arena;
#if ZODI_EMU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(arena, sizeof zodi_gpu_emu::zodi_emu_shared_arena);
#endif
  std::memset(arena, kShmFence, sizeof zodi_gpu_emu::zodi_emu_shared_arena);
#if ZODI_EMU_ASAN
  ASAN_POISON_MEMORY_REGION(arena, zodi_gpu_emu::kShmGuard);
  ASAN_POISON_MEMORY_REGION(arena + zodi_gpu_emu::kShmGuard + bytes,
                            sizeof zodi_gpu_emu::zodi_emu_shared_arena - zodi_gpu_emu::kShmGuard - bytes);
#endif
}

// Lifts the poisoning so the arena is ordinary memory between launches.
void shared_launch_end() {
#if ZODI_EMU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(zodi_gpu_emu::zodi_emu_shared_arena, sizeof zodi_gpu_emu::zodi_emu_shared_arena);
#endif
}

// A block's shared memory: its bytes poisoned (every float a not-a-number).
void shared_block_begin(unsigned bytes) {
  // Called for every block, so no block can read what an earlier block left in shared memory.
  std::memset(zodi_gpu_emu::zodi_emu_shared_arena + zodi_gpu_emu::kShmGuard, kShmPoison, bytes);
}

// The fault text when a fence byte changed.
std::string shared_block_check(const EmuKernel& k, unsigned bytes) {
#if !ZODI_EMU_ASAN
  // Scans the kShmFenceCheck bytes on each side, nearest first, and reports the first changed
  // byte. The offset is negative before the declared bytes and at least the byte count after them.
  unsigned char* base = zodi_gpu_emu::zodi_emu_shared_arena + zodi_gpu_emu::kShmGuard;
  for (std::size_t i = 1; i <= kShmFenceCheck; ++i) {
    const bool before = base[-static_cast<std::ptrdiff_t>(i)] != kShmFence;
    const bool after = base[bytes + i - 1] != kShmFence;
    if (before || after) {
      const long at = before ? -static_cast<long>(i) : static_cast<long>(bytes + i - 1);
      // Restores both fences so a later block starts with intact fences.
      std::memset(base - kShmFenceCheck, kShmFence, kShmFenceCheck);
      std::memset(base + bytes, kShmFence, kShmFenceCheck);
      return std::string("kernel '") + k.name + "' wrote shared memory at byte " + std::to_string(at) +
             " outside the " + std::to_string(bytes) + " bytes it was launched with";
    }
  }
#endif
  (void)k, (void)bytes;
  // Under AddressSanitizer the scan is compiled out, since poisoned bytes already trap on access.
  return {};
}

}  // namespace

// Outside a launch nothing is counted. Three adds of 1.0, -2.0 and 0.5 at one address give count 3
// and magnitude 3.5 there, add 3 to the total, and raise the per-address maximum to at least 3.
void zodi_gpu_emu_note_float_atomic(const void* address, float v) {
  if (g_stats == nullptr) return;
  auto& a = g_stats->float_atomic_addresses[reinterpret_cast<std::uintptr_t>(address)];
  ++a.count;
  a.magnitude += std::fabs(static_cast<double>(v));
  ++g_stats->float_atomics;
  if (a.count > g_stats->max_float_atomics_per_address) g_stats->max_float_atomics_per_address = a.count;
}

// Runs every thread of the grid on the calling thread and returns the float-atomic counts and the
// first fault text, empty when none. The seed chooses block and thread orders, and seed 0 runs
// everything in index order.
EmuRunStats emulate_launch(const EmuKernel& k, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params,
                           std::uint64_t seed) {
  EmuRunStats stats;
  // g_stats points at this call's local stats and is reset before each return, so atomics after
  // the launch are not counted.
  g_stats = &stats;
  zodi_gpu_emu::gridDim = EmuDim3{grid.x, grid.y, grid.z};
  zodi_gpu_emu::blockDim = EmuDim3{block.x, block.y, block.z};
  const std::uint64_t n_blocks = static_cast<std::uint64_t>(grid.x) * grid.y * grid.z;
  const std::uint32_t n_threads = block.x * block.y * block.z;
  Order order{seed};
  // Very large grids are walked forwards, or backwards for a shuffled run.
  const bool permute_blocks = n_blocks <= (std::uint64_t{1} << 24);
  const std::vector<std::uint32_t> block_order = order.permutation(permute_blocks ? n_blocks : 0);
  // Only launches that declare shared memory run threads as fibers; others call the kernel for one
  // thread at a time, and __syncthreads aborts there.
  const bool fibers = shared_bytes > 0;
  FiberBlock& fb = fiber_block();
  // Checked before any block runs, so an oversized request leaves the arena and fibers untouched.
  if (fibers && shared_bytes > zodi_gpu_emu::kShmMax) {
    stats.fault = std::string("kernel '") + k.name + "' launched with more shared memory than the emulator holds";
    g_stats = nullptr;
    return stats;
  }
  if (fibers) {
    // Fibers are added only when a block needs more than earlier launches did; failing to map a
    // stack aborts the process.
    while (fb.fibers.size() < n_threads) {
      auto f = std::make_unique<Fiber>();
      f->stack = mmap(nullptr, kFiberStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (f->stack == MAP_FAILED) std::abort();
      fb.fibers.push_back(std::move(f));
    }
    fb.kernel = &k;
    fb.params = params;
    shared_launch_begin(shared_bytes);
  }
  // The launch stops at the first block that leaves a fault.
  for (std::uint64_t n = 0; n < n_blocks && stats.fault.empty(); ++n) {
    const std::uint64_t b = permute_blocks ? block_order[n] : (seed == 0 ? n : n_blocks - 1 - n);
    zodi_gpu_emu::blockIdx = unflatten(b, grid);
    // Thread orders come from the same generator as the block order, so the whole launch's
    // sequence follows from the seed.
    std::vector<std::uint32_t> thread_order = order.permutation(n_threads);
    if (!fibers) {
      for (std::uint32_t t : thread_order) {
        zodi_gpu_emu::threadIdx = unflatten(t, block);
        k.invoke(params);
      }
      continue;
    }
    // A block with shared memory: its threads as fibers, phase by phase
    // between barriers, each phase in a new order.
    shared_block_begin(shared_bytes);
    // Every fiber in use gets a fresh start frame for this block, since the previous block ended
    // them all.
    for (std::uint32_t t = 0; t < n_threads; ++t) {
      Fiber& f = *fb.fibers[t];
      f.tid = unflatten(t, block);
      f.done = f.waiting = false;
      fiber_prepare(f);
    }
    fb.active = true;
    for (;;) {
      // One phase: each unfinished fiber runs until it stops at a barrier or returns from the
      // kernel.
      for (std::uint32_t t : thread_order) {
        Fiber& f = *fb.fibers[t];
        if (!f.done) resume(fb, f);
      }
      std::uint32_t done = 0, waiting = 0;
      for (std::uint32_t t = 0; t < n_threads; ++t) {
        done += fb.fibers[t]->done ? 1 : 0;
        waiting += fb.fibers[t]->waiting ? 1 : 0;
        fb.fibers[t]->waiting = false;
      }
      // When no fiber has finished, every one is waiting at the same barrier. The barrier is then
      // released by clearing waiting and starting the next phase in a new order.
      if (done == n_threads) break;
      if (done != 0) {
        // Threads that left cannot release the others: free them by running
        // them to their end outside the barrier, then report.
        stats.fault = std::string("kernel '") + k.name + "': a barrier not reached by every thread of block " +
                      std::to_string(b);
        // While draining, __syncthreads returns at once, so the waiting fibers run to their end
        // and no stack is left mid-kernel.
        fb.draining = true;
        for (std::uint32_t t = 0; t < n_threads; ++t)
          while (!fb.fibers[t]->done) resume(fb, *fb.fibers[t]);
        fb.draining = false;
        break;
      }
      (void)waiting;
      thread_order = order.permutation(n_threads);
    }
    fb.active = false;
    fb.current = nullptr;
    // The fence is checked after each block so an overrun names the kernel before another block
    // runs.
    if (stats.fault.empty()) stats.fault = shared_block_check(k, shared_bytes);
  }
  if (fibers) shared_launch_end();
  g_stats = nullptr;
  return stats;
}

}  // namespace zodi_gpu::testing

#if defined(__x86_64__)
extern "C" [[noreturn]] void zodi_emu_fiber_main() {
  zodi_gpu::testing::fiber_entry();
  // fiber_entry ends by switching to the scheduler, and no later resume targets a done fiber, so
  // control does not reach this call.
  std::abort();  // a finished fiber is never switched to again
}
#endif

namespace zodi_gpu_emu {

// Kernel atomics reach the counter through this function, which adds to the stats of the launch in
// progress.
void note_float_atomic(const void* address, float v) { zodi_gpu::testing::zodi_gpu_emu_note_float_atomic(address, v); }

// Marks the running fiber as waiting and returns to the scheduler. The call returns when the
// scheduler starts the next phase, after every thread of the block has arrived.
void __syncthreads() {
  using namespace zodi_gpu::testing;
  FiberBlock& b = fiber_block();
  // While draining, the barrier is skipped so the remaining threads can finish after a mismatched
  // barrier.
  if (b.draining) return;
  // Reached when a kernel launched without shared memory calls the barrier; such threads run
  // plainly on the host stack and cannot be suspended, so the emulator stops.
  if (!b.active || b.current == nullptr) {
    std::fprintf(stderr, "emulator: __syncthreads in a kernel launched without shared memory\n");
    std::abort();
  }
  b.current->waiting = true;
  to_scheduler(b, *b.current, false);
}

}  // namespace zodi_gpu_emu
