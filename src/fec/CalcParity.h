#pragma once

class CPacketBuf;
class CRsCodec;

// Computes the payloads of the m parity packets of one full block of k data packets, codeword
// column by codeword column: byte j of every data payload, in index order, gives byte j of every
// parity payload (row t goes to ppParity[t]). The length is data packet 0's m_nLen.
//
// False, before anything is written, unless the data packets are indices 0..k-1 of one block,
// the codec is built for m, k + m <= 64 and every buffer has room for the length. False also if
// the codec refuses a column; the rows written before it stay. Header words and m_nLen of the
// parity buffers are left alone.
bool CalcParity(const CRsCodec* pCodec, CPacketBuf* const* ppData, int nK,
                CPacketBuf* const* ppParity, int nM);
