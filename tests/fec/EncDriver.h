#pragma once

// Drives a CFecEnc and keeps value copies of what each call hands out, so that checks never
// depend on buffers the engine reuses.

#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace encdrv {

using Bytes = std::vector<std::uint8_t>;

// Header fields decoded from the wire bytes, not through CPacketBuf.
struct Header {
    unsigned block;
    int index;
    int k;
    int m;
};

inline Header Decode(const Bytes& wire) {
    Header h{};
    h.block = static_cast<unsigned>(wire[0] | (wire[1] << 8));
    h.index = wire[2] & 0x3F;
    h.m = ((wire[2] >> 6) | ((wire[3] & 0x07) << 2)) + 1;
    h.k = (wire[3] >> 3) + 1;
    return h;
}

inline Bytes Wire(const CPacketBuf* p) {
    return Bytes(p->m_pBuf, p->m_pBuf + p->m_nLen + 4);
}

struct Result {
    bool ok = false;
    bool outputsCleared = false; // on refusal: null, null, 0
    bool arrayHandedOut = false;
    Bytes data;                // wire form of the data packet
    std::vector<Bytes> parity; // wire forms of the parity packets, in order
};

inline Result Submit(CFecEnc& enc, const Bytes& payload, int len) {
    CPacketBuf in(static_cast<int>(payload.size()) > len ? static_cast<int>(payload.size())
                                                         : (len > 0 ? len : 0));
    // A header word that the engine must ignore.
    in.m_pBuf[0] = 0xDE;
    in.m_pBuf[1] = 0xAD;
    in.m_pBuf[2] = 0xBE;
    in.m_pBuf[3] = 0xEF;
    if (!payload.empty()) {
        std::memcpy(in.GetPayload(), payload.data(), payload.size());
    }
    in.m_nLen = len;
    // Poisoned outputs, so a refusal that forgets to clear them shows.
    CPacketBuf poison(1);
    CPacketBuf* pData = &poison;
    CPacketBuf* poisonArray[1] = {&poison};
    CPacketBuf** ppParity = poisonArray;
    int count = -7;
    Result r;
    r.ok = enc.EncodePacket(&in, &pData, &ppParity, &count);
    if (!r.ok) {
        r.outputsCleared = pData == nullptr && ppParity == nullptr && count == 0;
        return r;
    }
    r.arrayHandedOut = ppParity != nullptr;
    r.data = Wire(pData);
    for (int i = 0; i < count; ++i) {
        r.parity.push_back(Wire(ppParity[i]));
    }
    return r;
}

inline Result Submit(CFecEnc& enc, const Bytes& payload) {
    return Submit(enc, payload, static_cast<int>(payload.size()));
}

} // namespace encdrv
