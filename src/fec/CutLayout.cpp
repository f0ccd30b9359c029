/*
 * Decides how many payload bytes each packet of a datagram travels with, writes the lengths that
 * tell the receiver, and finds the packet boundaries again on arrival. Plan fills an array that
 * WholePackets and WriteLengths then take, where a length equal to the full payload size marks a
 * whole packet. Read goes the other way, starting from the count byte at the end of the body.
 * Nothing is kept between calls.
 */
#include "fec/CutLayout.h"

#include "api/WireFormat.h"

namespace {
constexpr int kSlice = wire::kFecHeader + wire::kPacketSize;

int LengthsBlock(int nCut) {
    return wire::kCutCountBytes + wire::kCutLengthBytes * (nCut - 1);
}
} // namespace

int CCutLayout::Plan(const int* pnUsed, int nCount, int nTail, int* pnWire) {
    for (int i = 0; i < nCount; ++i) {
        pnWire[i] = wire::kPacketSize;
    }
    // An unsupported count still leaves every entry marked whole.
    if (nCount < 1 || nCount > kMaxPackets) {
        return 0;
    }
    // The earlier the first cut packet, the more is cut; a packet that uses its whole payload
    // never fits in what the invariant leaves, so it stays whole and so do those before it.
    for (int nFirst = 0; nFirst < nCount; ++nFirst) {
        // With a tail of 20 and 300 and 250 bytes used, cutting both needs 20 + 3 + 304 + 254 =
        // 581, too much for 516; cutting only the second needs 20 + 1 + 254 = 275, so the plan is
        // 512 and 250.
        int nTailBytes = nTail + LengthsBlock(nCount - nFirst);
        for (int i = nFirst; i < nCount; ++i) {
            const int nUsed = pnUsed[i] < 0 ? 0 : pnUsed[i];
            nTailBytes +=
                wire::kFecHeader + (nUsed < wire::kPacketSize ? nUsed : wire::kPacketSize);
        }
        if (nTailBytes < kSlice) {
            for (int i = nFirst; i < nCount; ++i) {
                pnWire[i] = pnUsed[i] < 0 ? 0 : pnUsed[i];
            }
            return LengthsBlock(nCount - nFirst);
        }
    }
    return 0;
}

int CCutLayout::WholePackets(const int* pnWire, int nCount) {
    int nWhole = 0;
    while (nWhole < nCount && pnWire[nWhole] == wire::kPacketSize) {
        ++nWhole;
    }
    return nWhole;
}

int CCutLayout::WriteLengths(std::uint8_t* p, const int* pnWire, int nCount) {
    const int nWhole = WholePackets(pnWire, nCount);
    int nPos = 0;
    // The last cut length is left out because Read derives it from the bytes that remain.
    for (int i = nWhole; i + 1 < nCount; ++i) {
        wire::WriteLe16(p + nPos, static_cast<std::uint16_t>(pnWire[i]));
        nPos += wire::kCutLengthBytes;
    }
    p[nPos] = static_cast<std::uint8_t>(nCount - nWhole);
    return nPos + wire::kCutCountBytes;
}

int CCutLayout::Read(const std::uint8_t* pBody, std::uint32_t dwLen, int nTail, int* pnWhole,
                     int* pnLen, int nMaxCut) {
    *pnWhole = 0;
    if (dwLen < static_cast<std::uint32_t>(wire::kCutCountBytes) || nTail < 0) {
        return -1;
    }
    const int nCut = pBody[dwLen - 1];
    if (nCut < 1 || nCut > nMaxCut) {
        return -1;
    }
    const std::uint32_t dwLengths = static_cast<std::uint32_t>(LengthsBlock(nCut));
    if (dwLen < dwLengths) {
        return -1;
    }
    // The packets end where the lengths begin; by the invariant the cut ones are what is left
    // after the last whole packet.
    const std::uint32_t dwPackets = dwLen - dwLengths;
    // The remainder is the cut part only because that part is shorter than one slice: 770 bytes
    // give one whole packet and 254 cut bytes.
    const std::uint32_t dwCut = dwPackets % kSlice;
    if (dwCut + dwLengths + static_cast<std::uint32_t>(nTail) >= kSlice) {
        return -1;
    }
    const std::uint8_t* pLengths = pBody + dwPackets;
    std::uint32_t dwLeft = dwCut;
    for (int i = 0; i + 1 < nCut; ++i) {
        const std::uint32_t dwLenI = wire::ReadLe16(pLengths + wire::kCutLengthBytes * i);
        if (dwLenI >= static_cast<std::uint32_t>(wire::kPacketSize) ||
            wire::kFecHeader + dwLenI > dwLeft) {
            return -1;
        }
        pnLen[i] = static_cast<int>(dwLenI);
        dwLeft -= wire::kFecHeader + dwLenI;
    }
    // Exactly a header left is valid: a cut packet may carry no payload.
    if (dwLeft < static_cast<std::uint32_t>(wire::kFecHeader)) {
        return -1;
    }
    pnLen[nCut - 1] = static_cast<int>(dwLeft) - wire::kFecHeader;
    *pnWhole = static_cast<int>(dwPackets / kSlice);
    return nCut;
}
