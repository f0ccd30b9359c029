#pragma once

#include <cstdint>

// Packets cut short, for peers that pad them again (WYVELLE_ENC_TRIM_PACKETS and
// WYVELLE_DEC_TRIM_PACKETS): a packet travels only as far as its payload may hold anything but
// zeros, and the receiver fills the rest with zeros before the packet reaches a block, so the
// column code over whole payloads is the same. A datagram that cuts any packet says so in its
// stream header's flags (wire::kStreamFlagLengths) and is laid out as
//
//   datagram header | whole packets, 4 + 512 bytes each | cut packets, 4 + L bytes each |
//   L of every cut packet but the last, 16 bits each | count of cut packets, 1 byte |
//   stream header | trailer
//
// with the invariant that everything from the first cut packet to the end of the datagram is
// shorter than one whole packet. A decoder without the extension slices whole packets from the
// datagram header on and ignores a shorter tail, or drops a datagram with less than a whole
// packet after its header: it reads exactly the whole packets and nothing of a cut one, as if
// those had been lost. The invariant also lets a reader find the packets: the whole ones are as
// many as fit before the lengths, and the last cut one takes what the others leave.
class CCutLayout {
public:
    // Packets in one datagram that a plan can take.
    static constexpr int kMaxPackets = 2;

    // Decides how long each of nCount packets travels: pnUsed[i] is how much of packet i's
    // payload may hold anything but zeros, nTail the bytes that follow the lengths (stream header
    // and trailer). As many packets as the invariant allows are cut, from the last one back; the
    // others go whole. Fills pnWire[i] with the payload bytes packet i takes on the wire and
    // returns the size of the lengths block, 0 when every packet goes whole (and the datagram is
    // what it would be without the extension).
    static int Plan(const int* pnUsed, int nCount, int nTail, int* pnWire);

    // How many packets of the plan go whole, from the first: those a decoder without the
    // extension reads.
    static int WholePackets(const int* pnWire, int nCount);

    // Writes the lengths block of a plan with at least one cut packet at p; returns its size.
    static int WriteLengths(std::uint8_t* p, const int* pnWire, int nCount);

    // Reads the packets of a datagram that cut some: pBody holds the dwLen bytes between the
    // datagram header and the stream header, nTail is the stream header's size with the
    // trailer's. Sets *pnWhole to the whole packets the body starts with and pnLen[i] to the
    // payload bytes cut packet i has on the wire (it starts right after the packets before it),
    // and returns how many cut packets follow the whole ones; -1 for a body that breaks the
    // layout or the invariant, or that cuts more than nMaxCut packets.
    static int Read(const std::uint8_t* pBody, std::uint32_t dwLen, int nTail, int* pnWhole,
                    int* pnLen, int nMaxCut);
};
