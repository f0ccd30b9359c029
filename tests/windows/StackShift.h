#pragma once

// A 32-bit Windows application built with MSVC keeps its stack aligned to 4 bytes only, while
// the library's SIMD kernels keep 16- and 32-byte values on the stack, so the library must
// realign for itself. RunWithStackShift calls the four entry points and every interface method
// with the stack at a chosen 4-byte offset from a 16-byte boundary, through a stream that makes
// every block rebuild a lost packet.

#include "WinTestSupport.h"

#include <cstdint>
#include <vector>

struct ShiftedRun {
    ShiftedRun(CreateEncoderFn ce, DestroyEncoderFn de, CreateDecoderFn cd, DestroyDecoderFn dd)
        : create_encoder(ce), destroy_encoder(de), create_decoder(cd), destroy_decoder(dd) {}

    CreateEncoderFn create_encoder;
    DestroyEncoderFn destroy_encoder;
    CreateDecoderFn create_decoder;
    DestroyDecoderFn destroy_decoder;
    std::uintptr_t frame_offset = 0; // where the run's own frame landed, modulo 16
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::vector<std::uint8_t>> received;
};

// shift: 0, 4, 8 or 12 bytes below a 16-byte boundary at the call into the run.
void RunWithStackShift(ShiftedRun& run, unsigned shift);

// Calls fn(arg) with the stack shifted the same way, for runs of other calls.
void CallWithStackShift(void (*fn)(void*), void* arg, unsigned shift);
