/*
 * Runs an encoder-to-decoder stream on a stack at a chosen distance from a 16-byte boundary. The
 * shift is turned into a padding count, the assembly routine lowers the stack pointer by it and
 * calls the run through a pointer, and the run records where its frame landed beside the frames
 * sent and received. Nothing is judged here: the caller compares the results.
 */
#include "StackShift.h"
#include "CollectingSink.h"

#include <cstdint>
#include <vector>

// Calls fn(arg) with the stack pointer, at the call, pad + 4 bytes below a 16-byte boundary.
extern "C" void wyvelle_call_shifted(void (*fn)(void*), void* arg, unsigned pad);
// The andl loses the old stack pointer, so the way back is through ebp, which the called function
// must preserve.
asm(R"(
    .text
    .globl _wyvelle_call_shifted
_wyvelle_call_shifted:
    pushl %ebp
    movl %esp, %ebp
    movl 8(%ebp), %eax
    movl 12(%ebp), %ecx
    movl 16(%ebp), %edx
    andl $-16, %esp
    subl $64, %esp
    subl %edx, %esp
    pushl %ecx
    call *%eax
    movl %ebp, %esp
    popl %ebp
    ret
)");

namespace {

using Bytes = std::vector<std::uint8_t>;

} // namespace

static void __attribute__((noinline)) RunShiftedStream(void* arg) {
    auto* run = static_cast<ShiftedRun*>(arg);
    // The return address and the saved ebp take 8 bytes, so adding 8 gives the stack pointer at
    // the call: shift 4 reads as 12.
    run->frame_offset = (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) + 8) % 16;
    IFecEncoder* enc = run->create_encoder();
    IFecDecoder* dec = run->create_decoder();
    if (enc == nullptr || dec == nullptr) {
        return;
    }
    CollectingSink sink;
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    for (int i = 0; i < 120; ++i) {
        Bytes frame(static_cast<std::size_t>(300 + (i * 577) % 2500));
        for (std::size_t j = 0; j < frame.size(); ++j) {
            frame[j] = static_cast<std::uint8_t>(i ^ (j * 13));
        }
        Bytes buffer(6, 0);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        enc->SendFrameData(buffer.data() + 6, static_cast<int32_t>(frame.size()), 0);
        run->sent.push_back(frame);
    }
    // The second data packet of every block is lost and rebuilt from parity.
    for (std::size_t i = 0; i < sink.datagrams.size(); ++i) {
        if (i % 4 != 1) {
            const Bytes& d = sink.datagrams[i];
            dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        }
        int32_t len = 0;
        uint32_t ts = 0;
        while (const unsigned char* frame = dec->GetFrameData(&len, &ts)) {
            run->received.emplace_back(frame, frame + len);
        }
    }
    run->destroy_encoder(enc);
    run->destroy_decoder(dec);
}

void RunWithStackShift(ShiftedRun& run, unsigned shift) {
    CallWithStackShift(RunShiftedStream, &run, shift);
}

void CallWithStackShift(void (*fn)(void*), void* arg, unsigned shift) {
    // The pushed argument takes 4 bytes more: shift 4 needs pad 0, and shift 0 needs pad 12, a
    // full 16 bytes down.
    wyvelle_call_shifted(fn, arg, (shift + 12) % 16);
}
