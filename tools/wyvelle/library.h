// Owning handles for the library's encoder and decoder objects, and a sink that hands each
// datagram to a callable.
#pragma once

#include "errors.h"

#include <wyvelle/wyvelle.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace wyv {

// Lets unique_ptr hand the object back to the library's own destroy function instead of calling
// delete.
struct EncoderDeleter {
    void operator()(IFecEncoder* e) const { DestroyFecEncoder(e); }
};
struct DecoderDeleter {
    void operator()(IFecDecoder* d) const { DestroyFecDecoder(d); }
};
using EncoderPtr = std::unique_ptr<IFecEncoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<IFecDecoder, DecoderDeleter>;

inline EncoderPtr MakeEncoder() {
    EncoderPtr e(CreateFecEncoder());
    // A null result becomes a UserError, so callers can use the returned handle without checking
    // it.
    if (!e) {
        throw UserError("out of memory: cannot create an encoder");
    }
    return e;
}

inline DecoderPtr MakeDecoder() {
    DecoderPtr d(CreateFecDecoder());
    if (!d) {
        throw UserError("out of memory: cannot create a decoder");
    }
    return d;
}

// The span handed to the callable points into the caller's buffer and nothing is copied here, so a
// callable that keeps the bytes past the call must copy them.
class CallbackSink final : public IFecSink {
public:
    using Fn = std::function<void(std::span<const std::uint8_t>)>;
    explicit CallbackSink(Fn fn) : fn_(std::move(fn)) {}
    int32_t OnSendFecData(const unsigned char* data, int32_t len) override {
        // Null or empty data skips the callable, yet len is still returned.
        if (data && len > 0) {
            fn_(std::span<const std::uint8_t>(data, static_cast<std::size_t>(len)));
        }
        return len;
    }

private:
    Fn fn_;
};

} // namespace wyv
