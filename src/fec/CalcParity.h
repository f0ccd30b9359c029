#pragma once

class CPacketBuf;
class CRsCodec;

// Computes the payloads of the m parity packets of one full block of k data packets: byte j of
// every data payload, in index order, forms a codeword column whose parity goes to byte j of the
// parity payloads (row t to ppParity[t]); computed row-wise, byte-identical to the column
// encoder. The length is data packet 0's m_nLen.
//
// False, before anything is written, unless the data packets are indices 0..k-1 of one block,
// the codec is built for m, k + m <= kMaxFecPackets and every buffer has room for the length. False
// also if the codec refuses the shape; then nothing is written. Header words and m_nLen of the
// parity buffers are left alone.
bool CalcParity(const CRsCodec* pCodec, CPacketBuf* const* ppData, int nK,
                CPacketBuf* const* ppParity, int nM);
