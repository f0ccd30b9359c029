/*
 * Wyvelle: packet-level forward error correction for a one-way stream of frames.
 *
 * This header is everything an application needs. It compiles as C99 and as C++11 or later and
 * includes nothing but <stdint.h>. C++ callers use the three interfaces below; C callers (and
 * language bindings) see IFecEncoder and IFecDecoder as opaque handles and use the plain
 * functions of the extension, which C++ callers may use as well.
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
 *
 * Parity and rebuilding run through GF(2^8) region kernels picked at run time: the fastest one the
 * processor has (AVX2 or SSSE3 on x86, NEON on ARM64, else a portable scalar one); all of them
 * make the same bytes. The environment variable WYVELLE_GF_KERNEL forces one for the whole
 * process: reference, scalar, ssse3, avx2 or neon ("reference" decodes byte column by column, the
 * slow definition the others are checked against). It is read once, when the process creates its
 * first encoder or decoder object. A name no kernel has, or a kernel this build or processor
 * cannot run, is no error: the fastest kernel is used instead, and the debug channel (see
 * SetFecDebugHandler; OutputDebugStringA on Windows) says so once, in the line
 * "WYVELLE_GF_KERNEL=NAME: no such kernel runs here; using KERNEL". An empty value is no setting.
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

#ifdef __cplusplus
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
     * old blocks, the last one's included, each alone in a datagram of 5 + 4 + P bytes (by
     * default only those an original decoder reads right: see WYVELLE_ENC_ORIGINAL_DECODERS). All
     * of these carry the old m in header byte 4 and the last frame's flag bit. Only then does the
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
 * - A datagram of more than two packets is refused whole (qwPacketsRefused): no encoder, an
 *   original one included, puts more than a data packet and one parity packet in front of it
 *   into a datagram, and one of many packets could bring a whole window of forged ones.
 * With the stream header on both ends (WYVELLE_ENC_STREAM_HEADER, WYVELLE_DEC_STREAM_HEADER)
 * nothing below is inferred: a new identity is a new stream at once (the old stream's frames
 * still held come out first), a sequence number seen before or older than the last 512 is
 * dropped, a datagram without the header is a stray, a block closed early is rebuilt the moment
 * k of its packets (its zero units counting) are in, a packet far from where delivery stands
 * in the stream's newest datagram (an outage of any length) moves delivery there at once, and
 * gaps are given up after the sender's announced bound plus the path's jitter. Without it (an
 * original sender):
 * - A sender that restarts with the same k and m (a new encoder, or InitFecEnc again: block
 *   numbers from 0) is recognised by new bytes under the block numbers it starts with (the
 *   decoder keeps a short print of every data packet that left under block numbers 0 to 63
 *   while the stream is young, that is until delivery has gone 64 blocks past its first; they
 *   stay after the numbers wrap, and are kept for the stream being delivered and the one before
 *   it, so a replay of either is not taken for a restart; four of its datagrams in a row, two
 *   of them with new bytes, are needed, so that a few forged ones never end the stream), and
 *   taken up without losing a frame;
 *   the old stream's frames still held come out first. If the new stream's first data packets
 *   are all lost, it is taken up after 64 of its datagrams arrive with nothing of the old stream
 *   between them, and so is a stream whose block numbers jump far ahead (an outage longer than
 *   the window reaches). One case is not always told apart: a stream restarted again within its
 *   first blocks, while late copies or replays of the stream before it still arrive under the
 *   same numbers, may lose or repeat frames of that stream.
 * - A change of parity count (datagram byte 4) or block shape replaces the stream after four
 *   datagrams of the new stream (not even a new encoder's first packet does it alone: anyone
 *   may send one), which are held meanwhile and lose nothing; the old stream's frames come
 *   out first. A stray datagram (another program's traffic, noise) therefore neither disturbs
 *   the stream nor becomes a frame. Evidence for any change counts datagrams, not packets.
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
#else
typedef struct IFecEncoder IFecEncoder;
typedef struct IFecDecoder IFecDecoder;
#endif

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
 * them to OutputDebugStringA) to this process-wide handler, and so does the choice of kernel
 * (see WYVELLE_GF_KERNEL above); with none set they are discarded.
 * pszText is one terminated piece of text, valid during the call; pContext is passed through.
 * The handler runs on the thread that logs, under the library's log lock: it must not call back
 * into the library. Pass null to remove it; once this call returns, the previous handler is no
 * longer running and its context may be released. Each decoder writes at most 32 messages a
 * second; what it holds back beyond that is counted in one line, "CFecDecoder: N messages held
 * back", before its next message of a later second. */
typedef void (*WyvelleDebugHandler)(const char* pszText, void* pContext);
WYVELLE_API void WYVELLE_CALL SetFecDebugHandler(WyvelleDebugHandler pfnHandler, void* pContext);
#endif

/*
 * The extension: everything below is beside the three interfaces and the four functions above,
 * which never change. A peer that knows only those keeps working with this library in both
 * directions; what it sees of each extension is said with it.
 *
 * Original decoders. What a decoder built to the original design alone sees of this library's
 * streams, each point checked by feeding the streams to such a decoder written apart from the
 * library (the source tree's compatibility suite, tests/compat, has a row for each point):
 * - With every option at its default it never hands out a frame twice, out of order or that was
 *   not sent, for every shape, under loss of up to m packets a block and with any datagram
 *   displaced by up to 2n places (3 places at k = 1: such a decoder takes a one-packet block
 *   from its first packet, so 9 late packets in a row come soon); it loses only what it would
 *   lose from an original encoder's stream of the same frames, but for what the options below
 *   give up. With m > k it gets more parity than from an original encoder, and repairs more.
 * - The latency bound: blocks closed short leave their zero units home (WYVELLE_ENC_SHORT_BLOCKS),
 *   so it can neither repair a loss in them nor wait for a displaced data packet of theirs once
 *   later blocks pass them; with the fillers sent it repairs them, but for a block with m > 4
 *   that loses more than 4 packets (WYVELLE_ENC_ORIGINAL_DECODERS).
 * - Frame marks, the trailer and the stream header: nothing of them; large frames: their chunks,
 *   as frames.
 * - InitFecEnc on a running encoder: with another parity count, the old stream's frames, then the
 *   new stream; with the same parity count and another k, nothing more (it keeps the old shape,
 *   as after an original encoder's InitFecEnc); with the same k and m, the new stream's blocks,
 *   numbered from 0 again, count as late until its late-run rule lets them in, and frames of
 *   the new stream are lost meanwhile, as after an original encoder's. Under reordering across
 *   the switch it may hand out frames of the first blocks after it again or out of order, as
 *   with an original encoder's switch: a datagram of one stream that arrives among the other's
 *   makes it start its engine afresh each time, and the fresh engine delivers again what it
 *   rebuilds of a block the one before had partly delivered.
 * - A flush from the sink in the middle of a frame: nothing lost.
 * Where the original design reads two ways, the reference decoder takes these readings (their
 * rows show that no stream of this library depends on them):
 * - A piece's length is bits 0 to 9 of its size field; the bits above stay in their field when
 *   the unit's later pieces move down.
 * - A piece after a finished frame, with that frame's number and the next piece number, is
 *   appended to it and may end a frame of both (the reading steps' wording, not "out of
 *   sequence").
 * - Every late packet counts towards the run of 9, data or parity, of any block; any packet that
 *   reaches the window and is not late ends the run, also one its block then refuses.
 * - The force rule reads the newest block's highest index stored so far (0 while it holds none).
 * - Emptying the engine removes, after each delivery step, the block then oldest unread; what
 *   it moves out is thrown away with the engine either way.
 * - A quotient by zero in the error values is taken as the numerator (the tables' 1 / 0); no
 *   column of a stream that was not damaged reaches it.
 *
 * Handles. Every function takes a pointer that CreateFecEncoder or CreateFecDecoder returned
 * (never an object of the caller's own class) and does nothing, or returns 0, -1 or null, when it
 * is null. Each call takes the object's lock, like the interface methods, so the thread rules
 * are theirs: any thread, one object's calls one after another; the encoder's sink and C sink
 * function may call these functions of the same encoder too.
 *
 * Time base. Deadlines and piece timestamps are 32-bit millisecond values that wrap; two times
 * are compared by their signed 32-bit difference, so they must lie less than 24 days apart.
 * Each object reads its own clock, FecGetTickCount unless the application sets another with
 * FecEncoderSetClock or FecDecoderSetClock; the times given to the poll calls must be of the
 * same clock.
 *
 * On Windows these functions are exported by name and by ordinal, from 5 upwards:
 *    5 FecGetTickCount           12 FecEncoderSetLatency      19 FecDecoderReceive
 *    6 FecEncoderSetSinkFunction 13 FecEncoderFlush           20 FecDecoderGetFrame
 *    7 FecEncoderSetStreamTag    14 FecEncoderPoll            21 FecDecoderGetFrameInfo
 *    8 FecEncoderInit            15 FecEncoderGetStats        22 FecDecoderSetClock
 *    9 FecEncoderSendFrame       16 FecEncoderSetOption       23 FecDecoderSetLatency
 *   10 FecEncoderClose           17 FecDecoderInit            24 FecDecoderPoll
 *   11 FecEncoderSetClock        18 FecDecoderClose           25 FecDecoderGetStats
 *                                                             26 FecDecoderSetOption
 *   27 FecEncoderSetKey          28 FecDecoderSetKey
 *   35 FecDecoderGetReport       36 FecFitLinkModel           37 FecPredictLoss
 *   38 FecChooseCode
 */

/* A millisecond clock of the application's: 32 bits that wrap, never going backwards between
 * wraps. Called with the object's lock held; it must not call back into the library. */
typedef uint32_t(WYVELLE_CALL* FecClockFunction)(void* pContext);

/* The library's millisecond clock, the one every object reads until it is given another:
 * timeGetTime on Windows, the monotonic clock on Linux. */
WYVELLE_API uint32_t WYVELLE_CALL FecGetTickCount(void);

/* ---- Sending ---- */

/* A sink for C: receives every datagram as IFecSink::OnSendFecData does, with the same rules
 * (read-only, valid during the call, may call the same encoder again); pContext is passed
 * through. The result is ignored. */
typedef int32_t(WYVELLE_CALL* FecSinkFunction)(void* pContext, const unsigned char* pData,
                                               int32_t nLen);

/* One function per interface method, for C: the same behaviour as the method. SetSinkFunction
 * replaces any sink, an IFecSink set by SetFecSink as well (and SetFecSink replaces a sink
 * function); null removes it. */
WYVELLE_API void WYVELLE_CALL FecEncoderSetSinkFunction(IFecEncoder* pEncoder,
                                                        FecSinkFunction pfnSink, void* pContext);
WYVELLE_API void WYVELLE_CALL FecEncoderSetStreamTag(IFecEncoder* pEncoder, uint16_t wTag);
WYVELLE_API void WYVELLE_CALL FecEncoderInit(IFecEncoder* pEncoder, int32_t nDataNum,
                                             int32_t nParityNum, int32_t nPackSize);
WYVELLE_API void WYVELLE_CALL FecEncoderSendFrame(IFecEncoder* pEncoder, unsigned char* pData,
                                                  int32_t nLen, int32_t nFrameFlag);
WYVELLE_API void WYVELLE_CALL FecEncoderClose(IFecEncoder* pEncoder);

/* The encoder's clock, for piece timestamps and its latency bound; null restores
 * FecGetTickCount. pContext is passed through and must outlive its use. */
WYVELLE_API void WYVELLE_CALL FecEncoderSetClock(IFecEncoder* pEncoder, FecClockFunction pfnClock,
                                                 void* pContext);

/* The latency bound: once dwMs milliseconds have passed since the oldest data the encoder holds
 * unprotected was taken (a frame's tail in the open unit, a data packet of the open block, or a
 * block whose parity has not all left), the encoder sends what has waited that long, and only
 * that, so that what is still within its time goes on taking frames: once the open unit is due,
 * it does what FecEncoderFlush does; when only the open block is (the open unit started later),
 * it closes that block early without the open unit, which then starts the next block; when only
 * the parity of full blocks still trickling out with the next block's data is, it sends just that
 * parity, alone, and the open block goes on filling. 0, the
 * default, switches the bound off: units and blocks then close only when full, as an original
 * encoder's do. The bound is checked by FecEncoderPoll and at the start of every SendFrameData;
 * the library starts no timer, so an application that may pause between frames calls the poll.
 * A bound above 2^31 - 1 ms is taken as that. */
WYVELLE_API void WYVELLE_CALL FecEncoderSetLatency(IFecEncoder* pEncoder, uint32_t dwMs);

/* Sends, to the sink and before it returns, everything held: the open unit; then, if the open
 * block has data packets, closes it early (see short blocks below); then every parity packet
 * still due, each alone in a datagram of 5 + 4 + P bytes (by default only those an original
 * decoder reads right, and the next block's first data packet carries the last of them again:
 * see WYVELLE_ENC_ORIGINAL_DECODERS). The next frame starts a fresh unit in a fresh block. Does
 * nothing when nothing is held or the encoder is not running. Called from the sink in the middle
 * of a frame that fills several units, it closes the block there and the rest of the frame
 * follows in the next block; if that block went short, this library's decoder with
 * WYVELLE_DEC_SHORT_BLOCKS 0 may lose that one frame (when it gives the zero units up instead of
 * rebuilding them), and nothing else; an original decoder, which hands out a block's data
 * packets as they come, loses nothing. */
WYVELLE_API void WYVELLE_CALL FecEncoderFlush(IFecEncoder* pEncoder);

/* Drives the latency bound from an event loop: dwNowMs is the encoder's clock now. Flushes if
 * the bound has passed, then returns how many milliseconds the caller may sleep before the next
 * deadline (0: call again now), or -1 when nothing is held or no bound is set. */
WYVELLE_API int32_t WYVELLE_CALL FecEncoderPoll(IFecEncoder* pEncoder, uint32_t dwNowMs);

/* The encoder's counters since it was created; they never reset by themselves (InitFecEnc and
 * CloseFecEnc leave them). The caller sets dwSize to sizeof of the struct it knows; the library
 * fills every field that lies wholly within dwSize and leaves the rest. Returns 1, or 0 when
 * dwSize is below 8. */
typedef struct FecEncoderStats {
    uint32_t dwSize;
    uint32_t dwReserved;          /* 0; keeps the counters 8-byte aligned on every ABI */
    uint64_t qwFramesTaken;       /* SendFrameData calls whose frame was packed (length 0 too) */
    uint64_t qwFramesRefused;     /* frames refused whole: too large, or no running encoder */
    uint64_t qwDatagrams;         /* datagrams handed to the sink */
    uint64_t qwBytes;             /* their bytes */
    uint64_t qwDataPackets;       /* data packets in them, filler units sent included */
    uint64_t qwParityPackets;     /* parity packets in them */
    uint64_t qwFillerUnits;       /* units without a piece taken into blocks, sent or left out */
    uint64_t qwShortBlocks;       /* blocks closed early whose filler units stayed home */
    uint64_t qwFlushes;           /* flushes that sent something: calls, bound, frame flag */
    uint64_t qwLargeFrames;       /* frames carried as a run of chunks (large frames) */
    uint64_t qwTrailerBytes;      /* of qwBytes, the trailers' (WYVELLE_ENC_TRAILER, the key) */
    uint64_t qwStreamHeaderBytes; /* of qwBytes, the stream headers' (WYVELLE_ENC_STREAM_HEADER) */
    uint64_t qwPaddingLeftOut;    /* zero bytes cut off packets (WYVELLE_ENC_TRIM_PACKETS): not in
                                     qwBytes, which has the lengths that say so */
    uint64_t qwParityLeftHome;    /* parity packets of blocks closed short that their size kept
                                     home (see WYVELLE_ENC_ALL_PARITY) */
} FecEncoderStats;
WYVELLE_API int32_t WYVELLE_CALL FecEncoderGetStats(IFecEncoder* pEncoder, FecEncoderStats* pStats);

/* Encoder options, FecEncoderSetOption(encoder, option, value); returns 1 when taken, 0 for an
 * unknown option or value. Options keep their values across InitFecEnc and CloseFecEnc. With
 * every option at its default, no latency bound and m <= k, the wire bytes are exactly those of
 * an original encoder; with m > k they carry more parity than an original encoder's (which drops
 * all of it whenever two packets are due at once), shaped as WYVELLE_ENC_ORIGINAL_DECODERS says.
 *
 * WYVELLE_ENC_SHORT_BLOCKS (default 1). How a block closed early by a flush travels. 1: its missing
 *   data packets are taken as filler units (512 zero bytes, piece count 0) that stay home; the
 *   parity, computed over them as zeros, goes alone in 521-byte datagrams whose header byte 3
 *   carries in bits 2 to 7 the number of data packets the block really has (1 to k - 1; with the
 *   stream header also the datagram of the block's last data packet when a flush sends it alone
 *   just before closing the block, so that a decoder with the header need not wait for the parity
 *   to know the zero units; 0 in every other datagram). A decoder with the extension takes the
 *   missing packets as those zero units and needs nothing more. An original decoder does not read
 *   byte 3: it either rebuilds the zero units from the parity (when at most m packets of the block,
 *   zero units included, are missing), which yield nothing, or passes the block over once later
 *   packets have moved its window on; every data packet that did travel still comes out, so it
 *   never delivers anything wrong, but it cannot repair a loss in such a block, and frames behind
 *   it wait for its window. 0: the filler units travel as ordinary data datagrams (as InitFecEnc
 *   sends them), which costs a datagram each and serves every decoder fully.
 *
 * WYVELLE_ENC_ALL_PARITY (default 0). 0: a block closed early whose filler units stay home (see
 *   WYVELLE_ENC_SHORT_BLOCKS) sends only its first ceil(m * v / k) parity rows (at least 1) for
 *   its v data packets, so that it costs no more parity per byte it protects than a full block;
 *   the other rows stay home (qwParityLeftHome). A decoder with the extension knows the block's
 *   size from byte 3 and rebuilds from any k of the v + k - v zero units + parity it has, as
 *   before; the rows left home are simply never there. To an original decoder they are lost
 *   parity: it delivers every data packet that travelled and passes the block over as described
 *   above, and delivers nothing wrong. 1: every such block sends all m parity rows, as before.
 *   Blocks that close full and blocks whose fillers travel always send all m.
 *
 * WYVELLE_ENC_TRIM_PACKETS (default 0). 1, with WYVELLE_ENC_STREAM_HEADER on: packets travel
 *   without the zeros that end them, for decoders with WYVELLE_DEC_TRIM_PACKETS. A data packet goes
 *   up to its unit's last piece, a parity packet as far as the longest data packet of its block
 *   (beyond that its parity is zeros too); the parity is computed over the whole, zero-padded units
 *   as always, and the decoder pads the packets again before they reach a block. A datagram that
 *   cuts a packet sets bit 0 of the stream header's flags and is laid out as: datagram header; the
 *   packets that stay whole (4 + 512 bytes each), first; the cut ones (4 + L bytes each); the
 *   length L of each cut packet but the last (2 bytes each); the number of cut packets (1 byte);
 *   stream header; trailer. Packets are cut only when everything from the first cut packet to the
 *   end of the datagram is shorter than a whole packet (516 bytes), else the datagram is sent whole
 *   as before. What other decoders see: an original decoder, or any decoder without the stream
 *   header, cuts whole packets from the header on and ignores a tail shorter than a packet, or
 *   drops a datagram with less than a packet after its header; so it reads exactly the whole
 *   packets, and a cut packet is to it a lost one, which its parity may rebuild correctly (a parity
 *   packet is computed over the whole units). A decoder with the stream header but without
 *   WYVELLE_DEC_TRIM_PACKETS drops such datagrams whole, as strays (their flag is one it does not
 *   know). With the encoder's other defaults, parity that an original decoder does not read (its
 *   datagram cut) is left out of the count of late parity it may hold
 *   (WYVELLE_ENC_ORIGINAL_DECODERS), and the escort goes only in a datagram such a decoder reads.
 *   Without the stream header the option changes nothing.
 *
 * WYVELLE_ENC_FRAME_MARKS (default 0). 1: bit 10 of every piece's size field carries bit 0 of its
 *   frame's flag, so the receiver learns it even for rebuilt packets (FecDecoderGetFrameInfo).
 *   Decoders read only bits 0 to 9 of a size field: an original decoder sees nothing of it.
 *
 * WYVELLE_ENC_LARGE_FRAMES (default 0). 1: a frame too large for one frame of the wire (more
 *   than 128 pieces), up to WYVELLE_LARGE_FRAME_MAX bytes, is sent as a run of ordinary frames
 *   (chunks) of at most 63,388 bytes each, with consecutive frame numbers and the frame's flag;
 *   bit 11 of each piece's size field is set on every chunk but the last ("more follows"),
 *   bit 12 on every chunk but the first ("continues"); a nonzero flag sends the open unit before
 *   the first chunk only. Smaller frames go as before, unmarked; larger ones are refused. A
 *   decoder without WYVELLE_DEC_LARGE_FRAMES (an original one too) delivers the chunks as
 *   ordinary frames, in order, each of at most 63,388 bytes, and loses only the chunks whose
 *   packets were lost.
 *
 * WYVELLE_ENC_STREAM_HEADER (default 0). 1: every datagram carries the stream header and the
 *   trailer after it (the CRC, or the MAC with a key, whatever WYVELLE_ENC_TRAILER says). See
 *   "Stream header" below.
 *
 * WYVELLE_ENC_TRAILER (default 0). 1: every datagram ends in an integrity trailer, the CRC-32C
 *   of all its bytes before it (WYVELLE_CRC_TRAILER bytes). With a key set (FecEncoderSetKey)
 *   the trailer is the MAC instead, whatever this option says. See "Trailer" below.
 *
 * WYVELLE_ENC_ORIGINAL_DECODERS (default 1). 1: the parity is shaped so that an original decoder
 *   never hands out a frame twice or out of order. Such a decoder drops packets of blocks it has
 *   delivered but lets the 9th of an unbroken run of them in, reopening that block, and it delivers
 *   the oldest block it has open whatever its number. So: with m > k, each data packet goes with
 *   the parity packet of the newest block due and at most one more alone before it (the block
 *   before's); a block's parity rows from 2k on stay home. A flush sends alone only 4 parity
 *   packets in a row that such a decoder may hold late (of a block closed short with v data
 *   packets, the first k - v, as far as WYVELLE_ENC_ALL_PARITY sends them, are needed there and
 *   always go); the others stay home. And the next block's first data packet carries the last
 *   parity packet of the flushed block once more, as an original encoder's schedule has a block's
 *   first data packet carry the block before's parity. What it costs: with m > k, protection
 *   against more than 2k losses a block; after a flush, 516 bytes more in one datagram (a copy,
 *   which this library's decoder drops as such); at a flush of a block with m > 4, its parity
 *   beyond 4. 0: every parity packet travels, the extras alone, and nothing twice, for receivers
 *   that all run this library; an original decoder then hands out frames again and out of order,
 *   with no loss at all at k = 1 with m >= 9, k = 2 with m >= 17 and k = 3 with m >= 25, and with
 *   loss or reordering at other shapes with m > k and after flushes. */
#define WYVELLE_ENC_SHORT_BLOCKS 1
#define WYVELLE_ENC_FRAME_MARKS 2
#define WYVELLE_ENC_LARGE_FRAMES 3
#define WYVELLE_ENC_TRAILER 4
#define WYVELLE_ENC_STREAM_HEADER 5
#define WYVELLE_ENC_ORIGINAL_DECODERS 10
#define WYVELLE_ENC_ALL_PARITY 15
#define WYVELLE_ENC_TRIM_PACKETS 16
#define WYVELLE_LARGE_FRAME_MAX (16 * 1024 * 1024)
WYVELLE_API int32_t WYVELLE_CALL FecEncoderSetOption(IFecEncoder* pEncoder, int32_t nOption,
                                                     int32_t nValue);

/* Trailer. A datagram is a 5-byte header and whole packets of 4 + 512 bytes; a decoder cuts it
 * into those and ignores a tail shorter than a packet without a word. A trailer is such a tail,
 * right after the last packet, little-endian:
 *   CRC  (WYVELLE_ENC_TRAILER / WYVELLE_DEC_TRAILER, no key): 4 bytes, CRC-32C (Castagnoli,
 *        reflected, initial value and final xor 0xFFFFFFFF) of every byte before it;
 *   MAC  (a key set): 8 bytes, SipHash-2-4 under the 16-byte key of every byte before it.
 * So datagrams grow from 521 and 1037 bytes to 525 and 1041 (CRC) or 529 and 1045 (MAC), well
 * within a UDP datagram on a 1500-byte path. A decoder without the trailer option and without a
 * key, an original one included, reads such a stream as if the trailer were not there.
 *
 * A decoder with the option or a key checks every datagram before any of its packets reaches the
 * engine: one whose length is not 5 + n * 516 + the trailer's (n at least 1) counts as without a
 * trailer (qwTrailerMissing), one whose trailer is not that of its bytes as wrong
 * (qwTrailerBad); both are dropped whole and are a loss, which the parity repairs like any
 * other. Datagrams shorter than 5 bytes are refused as before. The CRC catches damage on the way
 * (every burst of up to 32 bits, and all but one in 2^32 of the rest); it does nothing against
 * anyone who sends on purpose. The MAC does: without the key nobody can make a datagram pass
 * (short of one chance in 2^64 a try), so forged datagrams, other programs' traffic and
 * datagrams of streams under another key are all dropped and counted.
 *
 * Choosing the key: 16 bytes from a cryptographically secure random source (getrandom or
 * /dev/urandom, BCryptGenRandom), never a password, a constant or a counter, given to both ends
 * over a channel of the application's own; a fresh key for every stream, since the MAC cannot
 * tell two streams under the same key apart. The library copies the key, never logs or shows
 * it, and overwrites its copy when the key is replaced or removed and when the object goes.
 * Rotating it: set the new key on the decoder first (it keeps accepting the key it had until
 * the first datagram under the new one passes), then on the encoder; nothing is lost on the way.
 * Set on the encoder first, the decoder drops what comes under the new key until it has it.
 *
 * What the trailer does not protect: confidentiality (the frames travel as they are: encrypt
 * them before SendFrameData if they must be secret); replay of the same stream's own datagrams
 * (a copy made on the way passes the MAC, and the receive window drops it as a late copy or
 * duplicate, as it does without a trailer); loss and delay (an attacker on the path can still
 * drop datagrams). An original encoder's datagrams fail a decoder that wants a trailer.
 *
 * Stream header (WYVELLE_ENC_STREAM_HEADER, WYVELLE_DEC_STREAM_HEADER). Between the last
 * packet and the trailer, which then is always there (the CRC, or the MAC with a key) and covers
 * the header too: WYVELLE_STREAM_HEADER bytes, little-endian:
 *   0  4  stream identity: drawn from the system's random source for every stream an encoder
 *         starts (a new encoder, every InitFecEnc that rebuilds, also after CloseFecEnc)
 *   4  6  sequence number: the stream's datagrams counted from 0
 *  10  2  the sender's clock (FecEncoderSetClock) in ms, low 16 bits: the receiver measures the
 *         path's jitter from it
 *  12  2  the sender's latency bound in ms (0: none; 65535 for that or more)
 *  14  1  flags, 0; kept for later versions (bit 0: the packets are cut short and their lengths
 *         precede these fields; bits 1-3: blocks interleaved over a depth of 1 + their value).
 *         A decoder takes only flags it knows.
 *  15  1  version, 1
 * So datagrams grow by 20 bytes (CRC) or 24 (MAC): 521 and 1037 become 541 and 1057, or 545 and
 * 1061. What an original peer sees: a decoder without the option, an original one included, cuts
 * every such datagram into exactly the packets it would cut without the header and ignores the
 * rest (it is shorter than a packet), so it reads the stream as if neither were there; a decoder
 * that wants the header drops an original encoder's datagrams as strays (qwStreamStrays). With a
 * key the identity and the sequence number are authenticated: replays are dropped exactly and
 * cost nothing. Without a key the CRC only catches damage: anyone who can send to the port and
 * sees the stream can still forge datagrams that pass, under the stream's identity (frames of
 * its own in the blocks it names) or under a new one (taken as a restart at once: what the
 * stream still held is given up; the stream's own datagrams take it back once they run 512
 * numbers past where it stood).
 *
 * FecEncoderSetKey / FecDecoderSetKey: pKey is WYVELLE_KEY_SIZE bytes, read during the call only;
 * null (with any length) removes the key, and the CRC option applies again. Returns 1 when
 * taken, 0 for another length (nothing changes then). The encoder's key applies from the next
 * datagram on, also one sent from inside the sink. */
#define WYVELLE_KEY_SIZE 16
#define WYVELLE_CRC_TRAILER 4
#define WYVELLE_MAC_TRAILER 8
#define WYVELLE_STREAM_HEADER 16
WYVELLE_API int32_t WYVELLE_CALL FecEncoderSetKey(IFecEncoder* pEncoder, const unsigned char* pKey,
                                                  uint32_t dwKeyLen);

/* ---- Receiving ---- */

/* One function per interface method, for C: the same behaviour as the method. */
WYVELLE_API int32_t WYVELLE_CALL FecDecoderInit(IFecDecoder* pDecoder);
WYVELLE_API void WYVELLE_CALL FecDecoderClose(IFecDecoder* pDecoder);
WYVELLE_API void WYVELLE_CALL FecDecoderReceive(IFecDecoder* pDecoder, const unsigned char* pData,
                                                uint32_t dwLen);
WYVELLE_API const unsigned char* WYVELLE_CALL FecDecoderGetFrame(IFecDecoder* pDecoder,
                                                                 int32_t* pnFrameLen,
                                                                 uint32_t* pdwTimestamp);

/* What FecDecoderGetFrameInfo tells of a frame. The caller sets dwSize, as for the statistics. */
typedef struct FecFrameInfo {
    uint32_t dwSize;
    int32_t nFrameLen;     /* bytes of the frame */
    uint32_t dwTimestamp;  /* the sender's millisecond timestamp (of the frame's last piece) */
    uint32_t dwFrameNo;    /* the sender's 8-bit frame number, counted on by the decoder: the
                              first frame of a stream keeps its wire number (1 from a new
                              encoder), each later one adds the step between wire numbers; a
                              large frame has the number of its last chunk */
    uint32_t dwLostBefore; /* frames numbered between this one (a large frame's first chunk)
                              and the one delivered before it that never came out (modulo 256:
                              a longer outage reads short) */
    int32_t nFrameFlag;    /* bit 0: the sender's frame flag, when the sender marks frames
                              (WYVELLE_ENC_FRAME_MARKS), else 0 */
    uint32_t dwFlags;      /* WYVELLE_FRAME_* below */
} FecFrameInfo;
/* The frame is the first the decoder delivers of a stream (the first, or one taken up after a
 * restart or a change of k:m); dwLostBefore then counts from the stream's frame 1. */
#define WYVELLE_FRAME_NEW_STREAM 0x1
/* The frame was reassembled from a run of chunks (WYVELLE_DEC_LARGE_FRAMES). */
#define WYVELLE_FRAME_LARGE 0x2

/* GetFrameData with more to say: the same frame, the same rules for the returned bytes (valid
 * until the next frame call or the decoder's destruction); fills *pInfo (wholly within its
 * dwSize) and returns the bytes, or returns null with nFrameLen 0 when no frame is ready. */
WYVELLE_API const unsigned char* WYVELLE_CALL FecDecoderGetFrameInfo(IFecDecoder* pDecoder,
                                                                     FecFrameInfo* pInfo);

/* The decoder's clock, read when a datagram arrives and by GetFrameData while a latency bound is
 * set (never without one), and by FecDecoderGetReport; null restores FecGetTickCount. */
WYVELLE_API void WYVELLE_CALL FecDecoderSetClock(IFecDecoder* pDecoder, FecClockFunction pfnClock,
                                                 void* pContext);

/* The latency bound: a missing packet is given up once a packet behind it in the stream has
 * waited dwMs milliseconds since its block's first packet arrived, and delivery goes on, so no
 * frame whose packets are all in waits longer than that for one that may never come. Set it
 * above the sender's own bound plus the path's jitter, or parity that would repair a loss comes
 * too late (a bound equal to the sender's gives up a gap at the very moment its repair is sent).
 * The same bound applies after an outage longer than the window reaches: the stream's packets
 * are taken up once four of them that agree have waited the bound, with nothing of the numbers
 * delivered before between them, instead of after 64. Blocks already open when the bound is set
 * count from then. 0, the default, switches it off: gaps are then given up only by the stream's
 * progress, as described for IFecDecoder. The bound is checked by FecDecoderPoll and by every
 * OnRecvFecData and GetFrameData. One case waits longer: the parity of a block the sender
 * closed early is what tells the receiver that block has ended, so when all of it is lost the
 * frames behind it wait for this bound as well (at m = 1, one lost datagram does it). With the
 * stream header the bound in force is never below the sender's announced one plus four times
 * the jitter the decoder measures plus a millisecond: no setting gives up a gap while its
 * repair is still on its way, and a decoder left at 0 follows the sender. */
WYVELLE_API void WYVELLE_CALL FecDecoderSetLatency(IFecDecoder* pDecoder, uint32_t dwMs);

/* Drives the latency bound: gives up what has passed the bound at dwNowMs (the decoder's
 * clock), so that frames behind it become ready for GetFrameData, and returns how many
 * milliseconds the caller may wait before the next deadline (0: call again now, also when
 * packets wait only for the frames ready to be taken), or -1 when no packet waits or no bound
 * is set. */
WYVELLE_API int32_t WYVELLE_CALL FecDecoderPoll(IFecDecoder* pDecoder, uint32_t dwNowMs);

/* The decoder's counters since it was created; never reset by themselves (InitFecDec,
 * CloseFecDec and stream changes leave them). Filled as FecEncoderGetStats fills its struct. */
typedef struct FecDecoderStats {
    uint32_t dwSize;
    uint32_t dwReserved;
    uint64_t qwDatagrams;          /* OnRecvFecData calls */
    uint64_t qwBytes;              /* their bytes */
    uint64_t qwPacketsAccepted;    /* FEC packets taken into a block (first copies) */
    uint64_t qwPacketsLate;        /* packets of blocks already delivered or given up */
    uint64_t qwPacketsDuplicated;  /* further copies of a packet the block holds */
    uint64_t qwPacketsRefused;     /* packets not taken for any other reason: a datagram too short
                                      or with a bad header word, another stream's packets that
                                      were never taken up, datagrams while closed */
    uint64_t qwPacketsRebuilt;     /* data packets rebuilt from parity */
    uint64_t qwPacketsGivenUp;     /* data packets neither received nor rebuilt, skipped */
    uint64_t qwFramesDelivered;    /* frames handed out (a large frame counts once) */
    uint64_t qwFramesDropped;      /* frames numbered by the sender that never came out */
    uint64_t qwFramesDamaged;      /* of these, frames begun and then discarded for a lost piece */
    uint64_t qwQueueOverflows;     /* data packets pushed out of the 128-packet output queue
                                      because GetFrameData was not called */
    uint64_t qwEngineRestarts;     /* fresh engines: a change of k:m, InitFecDec after the first */
    uint64_t qwStreamRestarts;     /* restarted senders taken up (same k:m, block numbers anew) */
    uint64_t qwGapsTimedOut;       /* gaps given up by the latency bound */
    uint64_t qwLargeFramesDropped; /* large frames not delivered because a chunk was lost */
    uint64_t qwTrailerMissing;     /* datagrams dropped for having no trailer (see "Trailer"),
                                      counted here only, not in qwPacketsRefused */
    uint64_t qwTrailerBad;         /* datagrams dropped for a wrong trailer: damaged, forged */
    /* With the stream header (WYVELLE_DEC_STREAM_HEADER), counted from its sequence numbers: */
    uint64_t qwStreamDatagrams; /* datagrams taken, each sequence number once */
    uint64_t qwStreamLost;      /* sequence numbers that never came, each counted once 512
                                   later ones have (until then it may still come): the loss
                                   before FEC is qwStreamLost / (qwStreamLost +
                                   qwStreamDatagrams) */
    uint64_t qwStreamReplays;   /* datagrams dropped for a sequence number already seen or too
                                   old (copies, replays, stragglers of a replaced stream) */
    uint64_t qwStreamStrays;    /* datagrams dropped for having no stream header that this
                                   decoder reads (counted here, not in qwTrailerMissing) */
    /* Runs of datagrams lost in a row, by their length: */
    uint64_t qwBursts1;
    uint64_t qwBursts2;
    uint64_t qwBursts3To4;
    uint64_t qwBursts5To8;
    uint64_t qwBursts9To16;
    uint64_t qwBursts17To32;
    uint64_t qwBursts33To64;
    uint64_t qwBursts65Up;
    uint64_t qwBlocksNearFailure; /* blocks whole with exactly k of their packets: one more lost
                                     and they would have failed (any decoder setting) */
    uint64_t qwPacketsPadded;     /* packets that came cut short (WYVELLE_DEC_TRIM_PACKETS) and
                                     were filled with zeros again */
} FecDecoderStats;
WYVELLE_API int32_t WYVELLE_CALL FecDecoderGetStats(IFecDecoder* pDecoder, FecDecoderStats* pStats);

/* Decoder options, FecDecoderSetOption(decoder, option, value); returns 1 when taken, 0 for an
 * unknown option or value. They keep their values across InitFecDec and CloseFecDec.
 *
 * WYVELLE_DEC_SHORT_BLOCKS (default 1). 1: a parity-only datagram whose header byte 3 names a
 *   data count (see WYVELLE_ENC_SHORT_BLOCKS) makes the block's missing packets from that index
 *   on zero units. Under the stream header the count is the sender's word: the zero units are
 *   taken at once, and the block is rebuilt as soon as k of its packets, zero units included,
 *   are in. Without it the count is a claim, since a stray, a late copy of another stream's
 *   parity or a forgery computed from a data packet seen on the way may carry one: it is taken
 *   only when the block would otherwise be given up (by the stream's progress or the latency
 *   bound), when nothing of the block's own can still come; a data packet of the block from
 *   that index on refutes it, parity with an unsettled count never rebuilds from exactly k
 *   packets, and once all the block's data are in, the claiming parity must be what they give.
 *   So without the header the frames behind such a block wait for its give-up. 0: byte 3 is
 *   not read, as by an original decoder.
 *
 * WYVELLE_DEC_LARGE_FRAMES (default 0). 1: runs of chunks (WYVELLE_ENC_LARGE_FRAMES) are joined
 *   and delivered as one frame of up to WYVELLE_LARGE_FRAME_MAX bytes, whole or not at all: a run
 *   missing a chunk, or with another frame in it, is dropped, and counted. The buffer is held only
 *   while a run is joined and while the frame it made is the caller's (until the next frame
 *   call); a run whose next chunk is later than twice the latency bound in force is dropped with
 *   it.
 *   Unmarked frames come out as before.
 *
 * WYVELLE_DEC_LARGE_FRAME_LIMIT (default WYVELLE_LARGE_FRAME_MAX). The largest frame, in bytes
 *   (1 to WYVELLE_LARGE_FRAME_MAX), that runs of chunks are joined into: a run that would grow
 *   past it is dropped and counted, which bounds what one decoder holds for it.
 *
 * WYVELLE_DEC_STREAM_HEADER (default 0). 1: every datagram must carry the stream header and its
 *   trailer (the CRC, or the MAC with a key, whatever WYVELLE_DEC_TRAILER says); the others are
 *   strays, dropped and counted. See "Stream header" above.
 *
 * WYVELLE_DEC_TRAILER (default 0). 1: every datagram must end in the CRC trailer
 *   (WYVELLE_ENC_TRAILER); those that do not are dropped and counted. With a key set
 *   (FecDecoderSetKey) every datagram must carry the MAC instead, whatever this option says. 0
 *   and no key: trailers are ignored, as by an original decoder. See "Trailer" above.
 *
 * WYVELLE_DEC_TRIM_PACKETS (default 0). 1, with WYVELLE_DEC_STREAM_HEADER on: datagrams whose
 *   stream header has flag bit 0 carry packets cut short (WYVELLE_ENC_TRIM_PACKETS); the decoder
 *   reads their lengths, fills each cut packet with zeros to 512 bytes and takes it like any
 *   other (qwPacketsPadded). A datagram whose lengths do not fit its size is refused whole
 *   (qwRefused). Datagrams without the flag are read as before. 0: such datagrams are strays. */
#define WYVELLE_DEC_SHORT_BLOCKS 1
#define WYVELLE_DEC_LARGE_FRAMES 3
#define WYVELLE_DEC_TRAILER 4
#define WYVELLE_DEC_STREAM_HEADER 5
#define WYVELLE_DEC_LARGE_FRAME_LIMIT 6
#define WYVELLE_DEC_TRIM_PACKETS 16
WYVELLE_API int32_t WYVELLE_CALL FecDecoderSetOption(IFecDecoder* pDecoder, int32_t nOption,
                                                     int32_t nValue);

/* The key of the MAC trailer, as FecEncoderSetKey (see "Trailer" above for rotation). */
WYVELLE_API int32_t WYVELLE_CALL FecDecoderSetKey(IFecDecoder* pDecoder, const unsigned char* pKey,
                                                  uint32_t dwKeyLen);

/* ---- Sizing the code to the link ----
 *
 * A decoder with the stream header (WYVELLE_DEC_STREAM_HEADER) knows from the sequence numbers
 * which datagrams the link lost, and in which runs. FecDecoderGetReport hands that out as a
 * report of what happened since the report before, for a return path to the sender or for the
 * application's own use; FecFitLinkModel fits a loss model to a report; FecPredictLoss says what a
 * code leaves lost on a link of that model; and FecChooseCode picks the code for a report within
 * the caller's limits. The last three are plain computations: no object, no lock, any thread, and
 * like every struct of this header, each struct's dwSize is set by the caller to the size it
 * knows, and the library reads and writes only the fields wholly within it (fields beyond it are
 * taken at their defaults when read).
 *
 * The loss model is Gilbert-Elliott's: the link is in a good or a bad state; after each datagram it
 * goes from good to bad with chance dP and back with chance dR, and it loses a datagram with
 * chance dGoodLoss in the good state and dBadLoss in the bad one. Its long-run loss is
 * dP / (dP + dR) * dBadLoss + dR / (dP + dR) * dGoodLoss; with dBadLoss 1 and dGoodLoss 0 (a
 * Gilbert channel) its runs of losses are dR^-1 datagrams long on average, and uniform loss q is
 * the case dP = q, dR = 1 - q. */

/* What a decoder counted over one interval: from the report before (from its creation, for the
 * first) to this one. Losses are settled once the stream is 512 sequence numbers past them
 * without their datagram, or when the stream ends (a restart, a change of k:m, a new identity), so
 * the figures lag the link by up to 512 datagrams; a run of losses is counted when it ends. The
 * packet and frame counts are those of FecDecoderStats over the same interval. */
typedef struct FecLinkReport {
    uint32_t dwSize;
    uint32_t dwIntervalMs; /* the decoder's clock over the interval (0 for the first) */
    uint64_t qwDatagrams;  /* datagrams taken, each sequence number once */
    uint64_t qwLost;       /* sequence numbers settled as lost */
    /* Runs of them lost in a row, by length, as in FecDecoderStats: */
    uint64_t qwBursts1;
    uint64_t qwBursts2;
    uint64_t qwBursts3To4;
    uint64_t qwBursts5To8;
    uint64_t qwBursts9To16;
    uint64_t qwBursts17To32;
    uint64_t qwBursts33To64;
    uint64_t qwBursts65Up;
    uint64_t qwBlocksNearFailure; /* blocks whole with exactly k of their packets */
    uint64_t qwPacketsRebuilt;
    uint64_t qwPacketsGivenUp;
    uint64_t qwFramesDelivered;
    uint64_t qwFramesDropped;
} FecLinkReport;
/* Fills *pReport with the interval since the last call and starts the next one; returns 1, or 0
 * when dwSize is below 8 (nothing changes then). Without the stream header the sequence-number
 * figures stay 0. The interval belongs to the decoder: one reader of reports per decoder. */
WYVELLE_API int32_t WYVELLE_CALL FecDecoderGetReport(IFecDecoder* pDecoder, FecLinkReport* pReport);

/* A Gilbert-Elliott model (see above); the chances lie in 0 to 1. */
typedef struct FecLinkModel {
    uint32_t dwSize;
    uint32_t dwReserved;
    double dP;        /* good to bad, per datagram */
    double dR;        /* bad to good, per datagram */
    double dBadLoss;  /* default 1 */
    double dGoodLoss; /* default 0 */
} FecLinkModel;
/* Fits a Gilbert channel (dBadLoss 1, dGoodLoss 0) to a report, by maximum likelihood: the state
 * of such a channel shows in the losses themselves (bad while they last), so the estimate counts
 * its transitions, dR = runs / datagrams lost and dP = runs / datagrams received (a loss whose run
 * has not ended yet counts as one run). Uniform loss fits as itself; runs shaped otherwise fit
 * the Gilbert channel with their mean length and the same loss. Returns 1, or 0 when the report
 * holds no datagram (nothing is written then). */
WYVELLE_API int32_t WYVELLE_CALL FecFitLinkModel(const FecLinkReport* pReport,
                                                 FecLinkModel* pModel);

/* What a code leaves lost on a link of the model. The code sends blocks of nDataNum data and
 * nParityNum parity packets (parity riding with the next block's data, as the encoder sends it),
 * spread over nDepth blocks of airtime, so that a block's packets lie nDepth datagrams apart
 * (1: none). Full blocks are assumed. */
typedef struct FecLossPrediction {
    uint32_t dwSize;
    uint32_t dwReserved;
    double dLinkLoss;     /* the model's long-run loss, before FEC */
    double dBlockFailure; /* blocks that lose more than their parity count of packets */
    double dPacketLoss;   /* data packets neither received nor rebuilt */
    double dFrameLoss;    /* frames of dUnitsPerFrame pack units that lose a packet: the sum,
                             over the blocks such a frame touches, of the chance that the block
                             fails and one of the frame's packets is among its losses (an upper
                             bound, since a burst that breaks a block often breaks the frame's
                             next one too) */
} FecLossPrediction;
/* Returns 1, or 0 for a model, code (k and m in 1..32, depth 1..8) or frame size (above 0) out of
 * range, or a dwSize below 8 (nothing is written then). */
WYVELLE_API int32_t WYVELLE_CALL FecPredictLoss(const FecLinkModel* pModel, int32_t nDataNum,
                                                int32_t nParityNum, int32_t nDepth,
                                                double dUnitsPerFrame,
                                                FecLossPrediction* pPrediction);

/* The user's limits for FecChooseCode. */
typedef struct FecCodeLimits {
    uint32_t dwSize;
    uint32_t dwLatencyMs;     /* the sender's latency bound (0: none): what a block's first
                                 packet waits for, its nDepth blocks' data and the next ones'
                                 first nDepth * m data packets (which carry their parity),
                                 must come within it at dPacketsPerSecond */
    double dTarget;           /* residual frame loss to keep within; default 0.01 */
    double dMaxOverhead;      /* bandwidth overhead allowed (wire bytes over frame bytes, less
                                 1); default 1 */
    double dBaseOverhead;     /* what the wire costs besides parity (headers, trailers, padding):
                                 a code's overhead is (1 + this) (1 + m / k) - 1; default 0 */
    double dUnitsPerFrame;    /* pack units a frame fills, on average; default 1 */
    double dPacketsPerSecond; /* data packets the stream sends a second; default (0): the
                                 report's datagrams, lost ones included, over its interval */
    int32_t nMaxDataNum;      /* the largest k considered, 1 to 32; default (0): 32 */
    int32_t nMaxDepth;        /* the largest depth considered, 1 to 8; default (0): 1 */
} FecCodeLimits;
/* The code FecChooseCode picked, with the model it fitted and what it predicts. */
typedef struct FecCodeChoice {
    uint32_t dwSize;
    int32_t nMeetsTarget; /* 1: the predicted frame loss keeps within the target */
    int32_t nDataNum;
    int32_t nParityNum;
    int32_t nDepth;
    int32_t nReserved;
    double dP; /* the model fitted to the report (FecFitLinkModel) */
    double dR;
    double dFrameLoss; /* FecLossPrediction's figures for the code */
    double dPacketLoss;
    double dOverhead; /* (1 + dBaseOverhead) (1 + m / k) - 1 */
} FecCodeChoice;
/* Picks a code for the link a report describes. Candidates: k up to nMaxDataNum, m from 1 to k
 * (with more parity than data packets part of it would stay home for original decoders' sake),
 * depths up to nMaxDepth, whose overhead keeps within dMaxOverhead and whose nDepth * (k + m)
 * data packets come within the latency bound (1:1 at depth 1 is always a candidate). Of those whose
 * predicted frame loss keeps within dTarget: the least overhead (overheads within half a
 * percentage point count as equal), then the lower predicted loss, then the fewer packets that
 * fill together (nDepth * k, which wait less for repair), then the lower depth. When none keeps
 * within it: the candidate with the lowest predicted loss (nMeetsTarget 0). When no code keeps
 * within dMaxOverhead: the cheapest code the bound admits (m = 1, the largest k, depth 1), its
 * dOverhead above the limit. A report without a loss picks the cheapest candidate. Returns 1, or 0
 * for a report without datagrams or limits out of range (nothing is written then). The choice is
 * made afresh from each report: a caller that switches codes by it takes reports over a few
 * seconds, or waits for a few that agree, before it goes to a cheaper code. The library's encoder
 * spreads no block over others yet: a depth above 1 (nMaxDepth) describes a layout it does not
 * send, and the default, 1, keeps to what it sends.
 *
 * None of these calls puts anything on the wire: a peer, an original one included, sees the same
 * datagrams whether the application asks for reports and choices or not. */
WYVELLE_API int32_t WYVELLE_CALL FecChooseCode(const FecLinkReport* pReport,
                                               const FecCodeLimits* pLimits,
                                               FecCodeChoice* pChoice);

#ifdef __cplusplus
}
#endif

#endif /* WYVELLE_WYVELLE_H */
