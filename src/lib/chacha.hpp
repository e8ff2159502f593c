#pragma once

// The ChaCha block function behind the random source: eight consecutive blocks at a time,
// vectorised, with a 64-bit block counter (the original layout: constants, 256-bit key,
// counter in words 12 and 13, nonce in words 14 and 15).

#include <array>
#include <cstdint>

namespace radaz_ivozo::chacha {

inline constexpr int kLanes = 8;
inline constexpr int kWords = 16 * kLanes;

using Input = std::array<std::uint32_t, 16>;

// Computes the blocks with counters c, c+1, ..., c+7 (c from words 12 and 13 of input,
// carried across 32 bits) with Rounds rounds. The output is word-interleaved:
// out[kLanes * i + b] is word i of block b. Rounds is 8, 12 or 20.
template <int Rounds>
void blocks(const Input& input, std::uint32_t* out);

// The instruction sets blocks can run on; blocks picks the best one the processor has.
// The others are callable for tests that check every variant gives the same stream.
enum class Isa { Generic, Avx2, Avx512 };
bool supported(Isa isa);
template <int Rounds>
void blocks_with(Isa isa, const Input& input, std::uint32_t* out);

// The "expand 32-byte k" constants of words 0 to 3.
inline constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32,
                                                        0x6b206574};

}  // namespace radaz_ivozo::chacha
