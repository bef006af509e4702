// Marks for functions that are built twice for x86-64, once for the baseline processor and once
// for a newer one, the right one being picked at load time. Neither changes a result bit.
//
// Marks a function whose loop calls std::fma. On x86-64 the baseline instruction set has no fused
// multiply-add, so std::fma is a call into the maths library for every step; with this mark the
// compiler also builds a clone for processors that have the instruction and picks one at load
// time. A fused multiply-add rounds once wherever it is computed, so both clones give the same
// bits; the build's -ffp-contract=off still keeps the compiler from fusing anything else.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define KD_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define KD_FMA_CLONES
#endif

// Marks a function whose loops work on several neighbouring outputs at once (one per vector
// lane): a clone for processors with AVX2 handles four lanes per instruction instead of two.
// Lanes never mix, so every output is computed by the same operations in the same order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define KD_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KD_SIMD_CLONES
#endif
