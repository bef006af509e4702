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
