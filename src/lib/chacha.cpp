/*
 * Computes eight ChaCha blocks at once with GCC vector extensions, compiling one shared body three
 * times for different instruction sets and choosing among them at run time. body does all the
 * work, and blocks_generic, blocks_avx2 and blocks_avx512 only wrap it under different target
 * attributes. variant maps an Isa to one of those wrappers, and blocks caches the one that best()
 * finds, once per round count. blocks_with lets a caller force a variant, and falls back to the
 * generic one when the processor lacks it.
 */
#include "lib/chacha.hpp"

#include <cstring>

namespace radaz_ivozo::chacha {
namespace {

// One vector holds one state word of all eight blocks. Without AVX2 the compiler splits it
// into pairs of SSE2 registers; the AVX2 and AVX-512 versions below use whole registers (and
// AVX-512VL turns the rotations into single instructions).
using Vec = std::uint32_t __attribute__((vector_size(32)));

// A macro rather than a function: a 32-byte vector passed by value would change the ABI
// between the variants.
#define REDODOD_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

#define REDODOD_QUARTER(a, b, c, d) \
  a += b;                           \
  d ^= a;                           \
  d = REDODOD_ROTL(d, 16);                  \
  c += d;                           \
  b ^= c;                           \
  b = REDODOD_ROTL(b, 12);                  \
  a += b;                           \
  d ^= a;                           \
  d = REDODOD_ROTL(d, 8);                   \
  c += d;                           \
  b ^= c;                           \
  b = REDODOD_ROTL(b, 7)

// always_inline gives each target wrapper its own copy of the body, compiled for that wrapper's
// instruction set instead of being called across targets.
template <int Rounds>
[[gnu::always_inline]] inline void body(const Input& in, std::uint32_t* out) {
  static_assert(Rounds % 2 == 0);
  // Words 12 and 13 form one 64-bit counter, low word first, and lane b gets counter + b. When
  // lane 0's low word is at its maximum, lane 1's low word wraps to 0 and its high word is one
  // higher.
  const std::uint64_t counter = in[12] | (std::uint64_t{in[13]} << 32);
  Vec lo{}, hi{};
  for (int b = 0; b < kLanes; ++b) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(b);
    lo[b] = static_cast<std::uint32_t>(c);
    hi[b] = static_cast<std::uint32_t>(c >> 32);
  }
  // Adding a scalar to Vec{} broadcasts the word to all eight lanes; only words 12 and 13 differ
  // from lane to lane.
  const Vec i0 = Vec{} + in[0], i1 = Vec{} + in[1], i2 = Vec{} + in[2], i3 = Vec{} + in[3];
  const Vec i4 = Vec{} + in[4], i5 = Vec{} + in[5], i6 = Vec{} + in[6], i7 = Vec{} + in[7];
  const Vec i8 = Vec{} + in[8], i9 = Vec{} + in[9], i10 = Vec{} + in[10], i11 = Vec{} + in[11];
  const Vec i12 = lo, i13 = hi, i14 = Vec{} + in[14], i15 = Vec{} + in[15];
  Vec x0 = i0, x1 = i1, x2 = i2, x3 = i3, x4 = i4, x5 = i5, x6 = i6, x7 = i7;
  Vec x8 = i8, x9 = i9, x10 = i10, x11 = i11, x12 = i12, x13 = i13, x14 = i14, x15 = i15;
  // Each pass is a double round: four quarter rounds on the columns, then four on the diagonals,
  // so Rounds/2 passes give Rounds rounds.
  for (int r = 0; r < Rounds; r += 2) {
    REDODOD_QUARTER(x0, x4, x8, x12);
    REDODOD_QUARTER(x1, x5, x9, x13);
    REDODOD_QUARTER(x2, x6, x10, x14);
    REDODOD_QUARTER(x3, x7, x11, x15);
    REDODOD_QUARTER(x0, x5, x10, x15);
    REDODOD_QUARTER(x1, x6, x11, x12);
    REDODOD_QUARTER(x2, x7, x8, x13);
    REDODOD_QUARTER(x3, x4, x9, x14);
  }
  // Adding the input words back to the mixed state is the last step of the block function; without
  // it the output would be invertible.
  const Vec result[16] = {x0 + i0,   x1 + i1,   x2 + i2,   x3 + i3,   x4 + i4,   x5 + i5,
                          x6 + i6,   x7 + i7,   x8 + i8,   x9 + i9,   x10 + i10, x11 + i11,
                          x12 + i12, x13 + i13, x14 + i14, x15 + i15};
  // result[i] holds word i of all eight blocks side by side, so copying the array as it is yields
  // the interleaved layout out[8*i + b].
  std::memcpy(out, result, sizeof result);
}

#undef REDODOD_QUARTER
#undef REDODOD_ROTL

template <int Rounds>
void blocks_generic(const Input& in, std::uint32_t* out) {
  body<Rounds>(in, out);
}

template <int Rounds>
[[gnu::target("avx2")]] void blocks_avx2(const Input& in, std::uint32_t* out) {
  body<Rounds>(in, out);
}

template <int Rounds>
[[gnu::target("avx512f,avx512vl")]] void blocks_avx512(const Input& in, std::uint32_t* out) {
  body<Rounds>(in, out);
}

using BlocksFn = void (*)(const Input&, std::uint32_t*);

template <int Rounds>
BlocksFn variant(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return &blocks_avx512<Rounds>;
    case Isa::Avx2: return &blocks_avx2<Rounds>;
    case Isa::Generic: break;
  }
  return &blocks_generic<Rounds>;
}

Isa best() {
  if (supported(Isa::Avx512)) return Isa::Avx512;
  if (supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Generic;
}

}  // namespace

bool supported(Isa isa) {
  // Initialises the CPU feature data so that the checks below hold even when this runs before
  // constructors, as from another static initialiser.
  __builtin_cpu_init();
  switch (isa) {
    case Isa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Generic: break;
  }
  return true;
}

template <int Rounds>
void blocks(const Input& input, std::uint32_t* out) {
  // A function-local static: the variant is chosen on the first call for each round count, with
  // thread-safe initialisation, and never re-checked.
  static const BlocksFn fn = variant<Rounds>(best());
  fn(input, out);
}

template <int Rounds>
void blocks_with(Isa isa, const Input& input, std::uint32_t* out) {
  // A variant the processor cannot run is replaced by the generic code rather than executing
  // missing instructions.
  if (!supported(isa)) isa = Isa::Generic;
  variant<Rounds>(isa)(input, out);
}

// Instantiated here for the three round counts the header allows; any other count would fail to
// link.
template void blocks<8>(const Input&, std::uint32_t*);
template void blocks<12>(const Input&, std::uint32_t*);
template void blocks<20>(const Input&, std::uint32_t*);
template void blocks_with<8>(Isa, const Input&, std::uint32_t*);
template void blocks_with<12>(Isa, const Input&, std::uint32_t*);
template void blocks_with<20>(Isa, const Input&, std::uint32_t*);

}  // namespace radaz_ivozo::chacha
