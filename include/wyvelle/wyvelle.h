/*
 * Wyvelle: packet-level forward error correction for a one-way stream of frames.
 *
 * This header is everything an application needs. It compiles as C++11 or later and includes
 * nothing but <stdint.h>.
 *
 * Sending:   CreateFecEncoder, SetFecSink, optionally SetStreamTag, InitFecEnc(k, m, 512), then
 *            SendFrameData for every frame; each call hands zero or more finished datagrams to the
 *            sink before it returns. DestroyFecEncoder at the end.
 * Receiving: CreateFecDecoder, then OnRecvFecData for every datagram received (in any order) and
 *            GetFrameData until it returns null, in any interleaving. The first datagram starts
 *            the decoder by itself. DestroyFecDecoder at the end.
 *
 * The library opens no socket and starts no thread: every call runs on the caller's thread.
 * Each encoder and decoder object has a recursive lock of its own, held for the whole of each
 * method, so one thread may feed a decoder while another takes frames. Objects are independent.
 * No C++ exception ever leaves the library.
 *
 * On 32-bit Windows the library is "Wyvelle.dll" (it refuses to load under any other file name)
 * and exports the four functions below by ordinal only: 1 CreateFecEncoder, 2 DestroyFecEncoder,
 * 3 CreateFecDecoder, 4 DestroyFecDecoder. They are __cdecl; interface methods use the compiler's
 * default member calling convention (thiscall on 32-bit Windows, as MSVC uses). On Linux the
 * library is libwyvelle.so and exports the functions by name.
 */
#ifndef WYVELLE_WYVELLE_H
#define WYVELLE_WYVELLE_H

#include <stdint.h>

#if defined(_WIN32)
#define WYVELLE_CALL __cdecl
#define WYVELLE_API
#else
#define WYVELLE_CALL
#define WYVELLE_API __attribute__((visibility("default")))
#endif

/*
 * Implemented by the application: receives every datagram an encoder produces.
 * The slot order of every interface is part of the binary contract and never changes.
 */
class IFecSink {
public:
    /* Slot 0. pData points to one finished datagram of nLen bytes (521 or 1037 for a packet size
     * of 512: a header, at most one parity packet, then one data packet; with m > k some
     * parity packets also travel alone, 521 bytes, just before the datagram of their data
     * packet; InitFecEnc sends parity packets alone too, see there). It is read-only and valid
     * only during the call: copy or send it before returning.
     * Called on the thread inside SendFrameData (or InitFecEnc, see there), with that encoder's
     * lock held. The result is ignored.
     *
     * The sink may call the same encoder again from here, on this thread:
     * - pData keeps its bytes for the whole call, also when the sink has the encoder send more
     *   from inside it.
     * - Every packet the encoder has numbered still leaves, once: the datagrams still due for
     *   the unit being sent go to the sink first, from inside the inner call, before anything of
     *   the inner call; the receiver reorders within a block, so the order is sound.
     * - A frame sent from here is packed at once, ahead of what the interrupted call still has
     *   to pack. If the sink was called in the middle of a frame that fills several units, the
     *   new frame lands between that frame's pieces, and the receiver cannot rejoin the frame
     *   that was cut (it delivers the new one). Frames sent from a datagram that ends a frame,
     *   or from the flush of a nonzero frame flag, cut nothing.
     * - SendFrameData or InitFecEnc from inside InitFecEnc's sending first has the rest of the
     *   old configuration sent and the switch made; the frame then goes into the new one.
     * - CloseFecEnc from here drops what the unit being sent still had to send; from inside
     *   InitFecEnc's sending it drops the rest of the old configuration, and the encoder stays
     *   closed (keeping the new k and m).
     * - DestroyFecEncoder from here is allowed: see there. */
    virtual int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) = 0;

protected:
    ~IFecSink() {}
};

/* The sending half. Created by CreateFecEncoder, destroyed only by DestroyFecEncoder. */
class IFecEncoder {
public:
    /* Slot 0. Sets where datagrams go. The sink is not owned: it must outlive every later call
     * that can send. Null is allowed; datagrams are then built and dropped. */
    virtual void SetFecSink(IFecSink* pSink) = 0;
    /* Slot 1. A 16-bit tag written into every later datagram header (0 until set). */
    virtual void SetStreamTag(uint16_t wTag) = 0;
    /* Slot 2. Configures k data and m parity packets per block (each 1 to 32) and the packet
     * payload size (1 to 512; decoders expect 512). Starts the stream afresh: block and frame
     * numbering restart at block 0 index 0 and frame 1. Values out of range leave an encoder
     * that accepts frames and sends nothing. A packet size of 0 with the same k and m as before
     * changes nothing; any other call rebuilds, also one with the same values.
     * On an encoder that is running (configured with values it accepted), the call first sends,
     * to the sink and before it returns, what the old configuration holds, so that nothing sent
     * before is lost: the partly filled unit (the tail of the last frame); then filler units,
     * which hold no piece (512 zero bytes, piece count 0, skipped by every decoder), as ordinary
     * data datagrams up to the end of the last block; then every parity packet still due for the
     * old blocks, the last one's included, each alone in a datagram of 5 + 4 + P bytes. All of
     * these carry the old m in header byte 4 and the last frame's flag bit. Only then does the
     * new configuration start. On an encoder that is unconfigured, refused or closed, an unsent
     * partial unit is discarded. */
    virtual void InitFecEnc(int32_t nDataNum, int32_t nParityNum, int32_t nPackSize) = 0;
    /* Slot 3. Takes one frame of nLen bytes at pData. The buffer stays the caller's, but the
     * encoder writes piece headers into it: the 6 bytes in front of pData must be writable and
     * belong to the caller, and the buffer no longer holds the frame when the call returns.
     * Bit 0 of nFrameFlag is carried in the datagram header; a nonzero flag first sends the
     * partly filled unit, so the frame starts a fresh one. A frame that needs more than 128
     * pieces (more than 63,388 bytes may not fit; more than 63,872 never do) is refused whole:
     * nothing of it is sent and the buffer is left untouched, but the frame number is still
     * used, and a nonzero flag still sends the partly filled unit first.
     * pData is not kept after the call. The tail of a frame leaves when later frames fill its
     * unit, or when a frame with a nonzero flag is sent (a frame of length 0 with flag 1 sends
     * just the tail). */
    virtual void SendFrameData(unsigned char* pData, int32_t nLen, int32_t nFrameFlag) = 0;
    /* Slot 4. Releases the engine and discards the partial unit and the parity still due,
     * sending nothing; InitFecEnc makes the encoder ready again. */
    virtual void CloseFecEnc() = 0;

protected:
    ~IFecEncoder() {}
};

/* The receiving half. Created by CreateFecDecoder, destroyed only by DestroyFecDecoder.
 *
 * What it promises, whatever the network or the sender does: every frame it hands out was sent,
 * byte for byte with its timestamp, each at most once and in the order sent. Every frame whose
 * packets were all received or rebuilt (a block rebuilds from any k of its n packets) comes
 * out, as long as datagrams are displaced by at most 2n positions (a position is one data
 * packet sent); a missing packet is waited for until the stream has gone 3n - 1 positions past
 * the start of its block, then skipped for good. Frames that wait behind a rebuilt block come
 * out with the next GetFrameData calls, without waiting for further datagrams.
 * - Late copies, stragglers and replays of delivered packets are dropped.
 * - A sender that restarts with the same k and m (a new encoder, or InitFecEnc again: block
 *   numbers from 0) is recognised by new bytes under the block numbers it starts with (the
 *   decoder keeps a short print of every data packet that left under block numbers 0 to 63,
 *   for the stream being delivered and the one before it, so a replay of either is not taken
 *   for a restart), and taken up without losing a frame; the old stream's frames still held
 *   come out first. If the new stream's first data packets are all lost, it is taken up after
 *   64 of its packets arrive with nothing of the old stream between them, and so is a stream
 *   whose block numbers jump far ahead (an outage longer than the window reaches). One case is
 *   not always told apart: a stream restarted again within its first blocks, while late
 *   copies or replays of the stream before it still arrive under the same numbers, may lose or
 *   repeat frames of that stream.
 * - A change of parity count (datagram byte 4) or block shape replaces the stream when a
 *   datagram carries a new encoder's first packet (block 0, index 0), or after four datagrams
 *   of the new stream, which are held meanwhile and lose nothing; the old stream's frames come
 *   out first. A stray datagram (another program's traffic, noise) therefore neither disturbs
 *   the stream nor becomes a frame.
 * - Parity packets never leave; a data packet leaves only after every packet before it has
 *   left or been given up. */
class IFecDecoder {
public:
    /* Slot 0. Starts a fresh engine (everything held is dropped). Returns 1 if the decoder holds
     * an engine afterwards, else 0. Not needed before the first datagram. */
    virtual int32_t InitFecDec() = 0;
    /* Slot 1. Drains and releases the engine. Later datagrams are dropped until InitFecDec is
     * called or a datagram with another parity count arrives. */
    virtual void CloseFecDec() = 0;
    /* Slot 2. Takes one received datagram of dwLen bytes. The bytes are read during the call
     * only and never kept. */
    virtual void OnRecvFecData(const unsigned char* pData, uint32_t dwLen) = 0;
    /* Slot 3. Returns the next whole frame, writing its length to *pnFrameLen and the sender's
     * millisecond timestamp to *pdwTimestamp, or null when no frame is ready (then *pnFrameLen is
     * set to 0 once the decoder has an engine). The bytes belong to the decoder and stay valid
     * until the next GetFrameData call or the decoder's destruction: copy them out before. */
    virtual const unsigned char* GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) = 0;

protected:
    ~IFecDecoder() {}
};

extern "C" {
/* Ordinal 1. A new encoder, or null when its memory cannot be obtained. */
WYVELLE_API IFecEncoder* WYVELLE_CALL CreateFecEncoder(void);
/* Ordinal 2. Closes and destroys an encoder; null does nothing. The pointer is invalid after.
 * No other thread may be inside the object's methods. The encoder's own sink may call this from
 * inside OnSendFecData: the encoder is closed at once and sends nothing more, not even the
 * datagrams still due for the unit it was sending (they are dropped), and the calls into it that
 * are still running return without doing anything more; the object itself is released when the
 * outermost of them returns. Using the pointer after that is an error (until the object is
 * released, such calls do nothing). */
WYVELLE_API void WYVELLE_CALL DestroyFecEncoder(IFecEncoder* pEncoder);
/* Ordinal 3. A new decoder, or null when its memory cannot be obtained. */
WYVELLE_API IFecDecoder* WYVELLE_CALL CreateFecDecoder(void);
/* Ordinal 4. Closes and destroys a decoder; null does nothing. The pointer and any frame it
 * returned are invalid after. No other thread may be inside the object's methods. */
WYVELLE_API void WYVELLE_CALL DestroyFecDecoder(IFecDecoder* pDecoder);

#if !defined(_WIN32)
/* Linux extension: the debugger channel. The decoder writes its diagnostic texts (Windows sends
 * them to OutputDebugStringA) to this process-wide handler; with none set they are discarded.
 * pszText is one terminated piece of text, valid during the call; pContext is passed through.
 * The handler runs on the thread that logs, under the library's log lock: it must not call back
 * into the library. Pass null to remove it; once this call returns, the previous handler is no
 * longer running and its context may be released. Each decoder writes at most 32 messages a
 * second; what it holds back beyond that is counted in one line, "CFecDecoder: N messages held
 * back", before its next message of a later second. */
typedef void (*WyvelleDebugHandler)(const char* pszText, void* pContext);
WYVELLE_API void WYVELLE_CALL SetFecDebugHandler(WyvelleDebugHandler pfnHandler, void* pContext);
#endif
}

#endif /* WYVELLE_WYVELLE_H */
