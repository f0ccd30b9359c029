/*
 * Turns received data back into frames. Decoder cuts each buffer into fixed slices and hands them
 * to Engine, whose RecvWindow sorts them into RecvBlocks by 16-bit block number. A block missing
 * data packets is rebuilt through RsCodec once k packets are there, and the oldest block releases
 * its data packets in order into a queue. GetFrameData empties that queue and joins the pieces
 * inside the packets into frames. Blocks move on only when a packet is accepted or the engine is
 * flushed, so reading frames never pushes a waiting block out.
 */
#include "ReferenceDecoder.h"

#include <cstdio>
#include <cstring>

namespace refpeer {

namespace {

int BitLen(int v) {
    int bits = 0;
    while (v > 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Takes only the header and len payload bytes, so the source may be a larger, reused buffer. The
// source must hold at least 4 + len bytes.
std::unique_ptr<Packet> Copy(const Packet& p) {
    auto copy = std::make_unique<Packet>();
    copy->len = p.len;
    copy->bytes.assign(p.bytes.begin(), p.bytes.begin() + 4 + p.len);
    return copy;
}

} // namespace

std::uint32_t Packet::Word() const {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The block number takes the low 16 bits, the index 6, and the two counts 5 each. Storing the
// counts less one lets 1 to 32 fit. With n = 10, k = 8, block 0 and index 9 the word is
// 0x38490000.
void SetFecHeader(Packet& p, int n, int k, std::uint16_t blockNo, int index) {
    const std::uint32_t dataMinus1 = static_cast<std::uint32_t>(k - 1) & 31u;
    const std::uint32_t parityMinus1 = static_cast<std::uint32_t>(n - k - 1) & 31u;
    const std::uint32_t packNo = (static_cast<std::uint32_t>(index) % (1u << BitLen(n))) & 0x3Fu;
    const std::uint32_t word = blockNo | (packNo << 16) | (parityMinus1 << 22) | (dataMinus1 << 27);
    for (int i = 0; i < 4; ++i) {
        p.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

// This is looser than index < n: for n = 10 the limit is 15. RecvBlock::AddPacket has the stricter
// test.
bool IsValidFecPacket(const Packet& p) {
    return p.Index() <= (1 << BitLen(p.N())) - 1;
}

// Keeps n at 64 or less, so one 64-bit mask can cover a block.
bool IsValidFecParam(int n, int k) {
    return k >= 1 && k <= 32 && n - k >= 1 && n - k <= 32;
}

// The signed difference copes with wrapping: 2 is ahead of 65535 by 3. Numbers exactly 32768 apart
// are ahead of each other in neither direction.
bool IsAhead(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

// ---- Receive block ----

RecvBlock::RecvBlock(std::uint16_t blockNo_, int n_, int k_, const RsCodec* codec_)
    : blockNo(blockNo_), n(n_), k(k_), codec(codec_) {
    if (n > 0) {
        slots.resize(static_cast<std::size_t>(n));
    }
}

// The packet is moved from only when it is stored; on a refusal the caller still owns it. A packet
// for a complete block counts as accepted and is dropped, while a repeated index in an incomplete
// one is refused.
bool RecvBlock::AddPacket(std::unique_ptr<Packet>& packet) {
    if (!packet) {
        return false;
    }
    if (packet->N() != n || packet->K() != k || codec == nullptr || recvCount >= n ||
        packet->BlockNo() != blockNo) {
        return false;
    }
    const int index = packet->Index();
    if (index >= n) {
        return false;
    }
    if (complete) {
        packet.reset();
        return true;
    }
    if (recvMask & (1ull << index)) {
        return false;
    }
    // The first packet fixes the length for the block, because Recover works on columns that run
    // through all packets.
    if (recvCount == 0) {
        packLen = packet->len;
        if (packLen == 0) {
            return false;
        }
    } else if (packet->len != packLen) {
        return false;
    }
    recvMask |= 1ull << index;
    slots[static_cast<std::size_t>(index)] = std::move(packet);
    ++recvCount;
    if (index > maxIndex) {
        maxIndex = static_cast<std::uint16_t>(index);
    }
    if (recvCount < k) {
        return true;
    }
    // With every data packet present no decoding is needed. The case for 64 avoids a shift by the
    // full width, which is undefined.
    const std::uint64_t data = (k == 64) ? ~0ull : (1ull << k) - 1;
    if ((recvMask & data) == data) {
        complete = true;
        return true;
    }
    // A failed recovery leaves the block incomplete but keeps the packet, so the next new packet
    // tries again with one erasure fewer.
    Recover();
    return true;
}

// Packets are the rows and each byte position is a column for the codec. Work happens on copies,
// so if any column fails the slots stay as they were received.
void RecvBlock::Recover() {
    ++recoveries;
    const int len = packLen;
    std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(n),
                                                std::vector<std::uint8_t>(len, 0));
    std::vector<int> erasures;
    for (int i = 0; i < n; ++i) {
        if (recvMask & (1ull << i)) {
            std::memcpy(rows[i].data(), slots[i]->Payload(), static_cast<std::size_t>(len));
        } else {
            erasures.push_back(i);
        }
    }
    std::vector<std::uint8_t> column(static_cast<std::size_t>(n));
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < n; ++i) {
            column[i] = rows[i][j];
        }
        if (codec->Decode(column.data(), n, n - k, erasures.data(),
                          static_cast<int>(erasures.size()), nullptr) < 0) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            rows[i][j] = column[i];
        }
    }
    complete = true;
    // Only data packets are created anew; missing parity is never output, so its slots stay empty.
    for (int i : erasures) {
        if (i < k) {
            auto p = std::make_unique<Packet>();
            p->len = len;
            p->bytes.assign(static_cast<std::size_t>(4 + len), 0);
            slots[i] = std::move(p);
        }
    }
    // Received packets are rewritten too, since with fewer than n - k erasures the codec may have
    // corrected bytes in them.
    for (int i = 0; i < n; ++i) {
        if (slots[i]) {
            std::memcpy(slots[i]->Payload(), rows[i].data(), static_cast<std::size_t>(len));
            slots[i]->len = len;
            SetFecHeader(*slots[i], n, k, blockNo, i);
        }
    }
}

// ---- Receive window ----

bool SeqTracker::IsLate(std::uint16_t b) {
    // Seeds the last number just behind the first block seen, so that block is not late: block 0
    // gives 65535.
    if (first) {
        first = false;
        lastBlockNo = static_cast<std::uint16_t>(b - 1);
    }
    if (IsAhead(b, lastBlockNo)) {
        lateCount = 0;
        return false;
    }
    // Eight late packets in a row are turned away and the ninth is let in. lastBlockNo stays put
    // here; it changes when OutputPackets retires a block.
    if (++lateCount > 8) {
        lateCount = 0;
        return false;
    }
    return true;
}

// A limit outside 10 to 200 becomes 80; the 128 from InitFecDec is kept.
RecvWindow::RecvWindow(int queueLimit)
    : maxCount(queueLimit >= 10 && queueLimit <= 200 ? queueLimit : 80) {}

bool RecvWindow::SetParam(int n_, int k_) {
    if (!IsValidFecParam(n_, k_)) {
        return false;
    }
    n = n_;
    k = k_;
    return true;
}

// Keeps the blocks sorted from oldest to newest. A late packet is dropped but reported as
// accepted, so Engine still goes on to call OutputPackets.
bool RecvWindow::AddPacket(std::unique_ptr<Packet> packet) {
    const std::uint16_t b = packet->BlockNo();
    if (tracker.IsLate(b)) {
        return true;
    }
    // From the newest block back to the first one not ahead of b.
    auto it = blocks.end();
    while (it != blocks.begin()) {
        auto older = std::prev(it);
        if (!IsAhead(older->blockNo, b)) {
            break;
        }
        it = older;
    }
    // it: the first block ahead of b (or the end); the one before it, if any, is where the
    // search stopped.
    if (it != blocks.begin() && std::prev(it)->blockNo == b) {
        return std::prev(it)->AddPacket(packet);
    }
    // Inserting before the first block ahead of b keeps the order. The block only borrows the
    // codec, which must outlive it.
    auto created = blocks.emplace(it, b, n, k, codec.get());
    return created->AddPacket(packet);
}

// Tells whether the oldest block should leave even with gaps. Up to two blocks it may wait, above
// eight it may not, and between those the distance to the newest packet decides. With k = 8, n =
// 10, blocks two apart and maxIndex 1, the distance is 17 and the block goes; with k = 2 and
// maxIndex 3 it is 7 and the block stays.
bool RecvWindow::NeedFlush() const {
    if (blocks.empty()) {
        return false;
    }
    const RecvBlock& oldest = blocks.front();
    if (oldest.complete) {
        return true;
    }
    const int c = static_cast<int>(blocks.size());
    if (c <= 2) {
        return false;
    }
    if (c > 8) {
        return true;
    }
    const RecvBlock& newest = blocks.back();
    int delta = static_cast<int>(newest.blockNo) - static_cast<int>(oldest.blockNo);
    // Undoes the wrap of the block number: from 65535 to 1 is -65534, which becomes 2.
    if (delta < -32768) {
        delta += 65536;
    } else if (delta > 32768) {
        delta -= 65536;
    }
    const int x = k * delta + newest.maxIndex;
    return (x < 0 ? -x : x) > n;
}

// Serves only the oldest block, and returns -1 only when there is none. nextOut survives between
// calls, so packets leave as soon as they are in order. With k = 4 and packets 0, 1 and 3, an
// unforced call queues 0 and 1 and waits at 2; a forced one skips 2 and queues 3.
int RecvWindow::OutputPackets() {
    if (blocks.empty()) {
        return -1;
    }
    RecvBlock& b = blocks.front();
    const bool force = NeedFlush();
    const std::uint64_t d = (1ull << b.k) - 1;
    const std::uint64_t present = b.complete ? d : (b.recvMask & d);
    int count = 0;
    while (b.nextOut < b.k) {
        if (present & (1ull << b.nextOut)) {
            PushPacket(*b.slots[static_cast<std::size_t>(b.nextOut)]);
            ++count;
        } else if (!force) {
            break;
        }
        ++b.nextOut;
    }
    if (b.nextOut < b.k) {
        return count;
    }
    // From here on, further packets of this block count as late.
    tracker.lastBlockNo = b.blockNo;
    blocks.pop_front();
    return count;
}

// Queues a copy because the block keeps its own packet: a later Recover still reads the payloads
// of packets already output. When the queue is over its limit the oldest entry is lost and
// counted.
void RecvWindow::PushPacket(const Packet& p) {
    queue.push_back(*Copy(p));
    if (static_cast<int>(queue.size()) > maxCount) {
        queue.pop_front();
        ++queueDrops;
    }
}

// ---- Engine ----

Engine::Engine(int queueLimit) : window(queueLimit) {}

// The first usable packet fixes n and k for the engine's lifetime, and packets with other values
// are refused. The window gets its own copy because the caller reuses its buffer.
bool Engine::AddFecPacket(const Packet& packet) {
    if (!IsValidFecPacket(packet)) {
        return false;
    }
    const int pn = packet.N();
    const int pk = packet.K();
    if (n == 0 || k == 0) {
        if (!window.SetParam(pn, pk)) {
            return false;
        }
        if (!window.codec) {
            window.codec = std::make_unique<RsCodec>(pn - pk);
        }
        n = pn;
        k = pk;
    }
    if (pn != n || pk != k) {
        return false;
    }
    if (!window.AddPacket(Copy(packet))) {
        return false;
    }
    window.OutputPackets();
    return true;
}

// Returns the queue length before the removal, so the last packet gives 1 and callers can loop
// while the result is positive. A destination that is too small also gives 0, and the packet stays
// queued.
int Engine::GetDataPacket(Packet& dest) {
    const int c = static_cast<int>(window.queue.size());
    if (c == 0) {
        return 0;
    }
    const Packet& head = window.queue.front();
    if (static_cast<int>(dest.bytes.size()) < 4 + head.len) {
        return 0;
    }
    std::memcpy(dest.bytes.data(), head.bytes.data(), static_cast<std::size_t>(4 + head.len));
    dest.len = head.len;
    window.queue.pop_front();
    return c;
}

void Engine::Flush() {
    for (;;) {
        if (window.OutputPackets() == -1) {
            return;
        }
        if (window.blocks.empty()) {
            return;
        }
        window.blocks.pop_front();
    }
}

// ---- Decoder object ----

Decoder::Decoder() : frameBuf_(48000) {
    inPacket_.bytes.assign(4 + 2048, 0);
    inPacket_.len = 2048;
    outPacket_.bytes.assign(4 + 2048, 0);
    outPacket_.len = 2048;
}

// Starts from an empty engine, so n, k and the block order are learned again from the next
// packets.
int Decoder::InitFecDec() {
    CloseFecDec();
    engine = std::make_unique<Engine>(128);
    fecPackSize = 512;
    Write(3, "CFecDecoder::InitFecDec\r\n");
    return engine ? 1 : 0;
}

void Decoder::CloseFecDec() {
    if (engine) {
        engine->Flush();
        while (engine->GetDataPacket(outPacket_) > 0) {
        }
        // Read after Flush, which can itself overflow the queue, and before the engine and its
        // counter go away.
        queueDrops += engine->window.queueDrops;
        engine.reset();
    }
    Write(3, "CFecDecoder::CloseFecDec\r\n");
}

// Bytes 0 to 3 are not looked at. The low 7 bits of byte 4 are the parity number, and a change in
// it replaces the engine, discarding what it held. The slices start at byte 5.
void Decoder::OnRecvFecData(const std::uint8_t* data, std::uint32_t len) {
    if (len < 5) {
        Write(3, "ERROR********************CFecDecoder::OnRecvFecData 1\n");
        return;
    }
    const int v = data[4] & 0x7F;
    if (v != parityNum) {
        // A change from 0 is a first start and is not counted as a restart.
        if (parityNum != 0) {
            ++restarts;
        }
        InitFecDec();
        Write(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
        parityNum = v;
    }
    const std::uint32_t slice = fecPackSize + 4;
    // The subtraction cannot wrap, as shorter input has already returned. With 512-byte packets a
    // slice is 516 bytes, so len must be at least 521.
    if (len - 5 < slice) {
        Write(2, "ERROR      CFecDecoder::OnRecvFecData iDataLen < m_dwFecPackSize+4\r\n");
        return;
    }
    if (!engine) {
        Write(2, "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
        return;
    }
    // A tail shorter than a slice is ignored: 1040 bytes give slices at 5 and 521 and leave 3
    // over. A refused slice does not stop the ones after it.
    for (std::uint32_t pos = 5; pos + slice <= len; pos += slice) {
        std::memcpy(inPacket_.bytes.data(), data + pos, slice);
        inPacket_.len = static_cast<int>(fecPackSize);
        engine->AddFecPacket(inPacket_);
    }
}

// Looks first at what is left of the last packet, since one packet can finish several frames. The
// returned pointer is into frameBuf_, which later calls overwrite or reallocate. When nullptr is
// returned, a partly gathered frame is kept for the next call.
const std::uint8_t* Decoder::GetFrameData(std::int32_t* frameLen, std::uint32_t* timestamp) {
    if (!engine) {
        return nullptr;
    }
    if (ReadRemainData() == 1) {
        *frameLen = frameLen_;
        *timestamp = frameTime_;
        return frameBuf_.data();
    }
    while (engine->GetDataPacket(outPacket_) > 0) {
        std::memcpy(packBuf_, outPacket_.Payload(), sizeof packBuf_);
        reminPos_ = outPacket_.len;
        if (ReadRemainData() == 1) {
            *timestamp = frameTime_;
            *frameLen = frameLen_;
            return frameBuf_.data();
        }
    }
    *frameLen = 0;
    return nullptr;
}

int Decoder::ReadRemainData() {
    if (reminPos_ < 7) {
        return 0;
    }
    const int s1 = Le16(packBuf_ + 1) & 0x3FF;
    const int s2 = Le16(packBuf_ + 3) & 0x3FF;
    const int s3 = Le16(packBuf_ + 5) & 0x3FF;
    // The three pieces must fit behind the 7-byte header: a 512-byte packet has room for 505 bytes
    // of them.
    if (s1 + s2 + s3 > reminPos_ - 7) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "CFecDecoder::ReadRemainData m_nReminPos Size(%d) Error "
                      "wPackSize1=%d,wPackSize2=%d,wPackSize3=%d \n",
                      reminPos_, s1, s2, s3);
        Write(1, text);
        return 0;
    }
    if ((packBuf_[0] & 3) == 0) {
        return 0;
    }
    // Each round consumes the first piece and moves the rest down, so the next piece is again at
    // offset 7.
    for (;;) {
        if (reminPos_ <= 7) {
            return 0;
        }
        const int size1 = Le16(packBuf_ + 1) & 0x3FF;
        const int size2 = Le16(packBuf_ + 3) & 0x3FF;
        const int size3 = Le16(packBuf_ + 5) & 0x3FF;
        const int done = ProcessFrameData(packBuf_ + 7, static_cast<std::uint32_t>(size1));
        // Both the remaining length and the sum of the sizes shrink by size1, so the size check
        // still holds on re-entry. With 512 bytes and sizes 100, 200 and 50, the next state is 412
        // with 200, 50 and 0.
        reminPos_ -= size1;
        const int count = packBuf_[0] & 3;
        // Only bits 0 to 9 of a size field move; the bits above stay in their field.
        auto setSize = [&](int offset, int value) {
            const std::uint16_t old = Le16(packBuf_ + offset);
            PutLe16(packBuf_ + offset, static_cast<std::uint16_t>((old & ~0x3FF) | value));
        };
        if (count == 3) {
            std::memmove(packBuf_ + 7, packBuf_ + 7 + size1,
                         static_cast<std::size_t>(size2 + size3));
            packBuf_[0] = static_cast<std::uint8_t>((packBuf_[0] & ~3) | 2);
            setSize(1, size2);
            setSize(3, size3);
            setSize(5, 0);
        } else if (count == 2) {
            std::memmove(packBuf_ + 7, packBuf_ + 7 + size1, static_cast<std::size_t>(size2));
            packBuf_[0] = static_cast<std::uint8_t>((packBuf_[0] & ~3) | 1);
            setSize(1, size2);
            setSize(3, 0);
            setSize(5, 0);
        } else {
            // After the last piece a zero length makes the next call return at once.
            packBuf_[0] = static_cast<std::uint8_t>(packBuf_[0] & ~3);
            reminPos_ = 0;
        }
        // Returns only after the header has been updated, so the next call resumes with the
        // following piece.
        if (done == 1) {
            return 1;
        }
        if ((packBuf_[0] & 3) == 0) {
            return 0;
        }
    }
}

// A piece has a 6-byte header: the frame number, a byte with the piece number in its low 7 bits
// and the end flag on top, then a little-endian time. Returns 1 when this piece completes a frame.
int Decoder::ProcessFrameData(const std::uint8_t* piece, std::uint32_t len) {
    if (len < 6) {
        Write(1, "CFecDecoder::ProcessFrameData 1\n");
        return 0;
    }
    const std::uint8_t pieceMain = piece[0];
    const std::uint8_t pieceSub = piece[1] & 0x7F;
    const int pieceEnd = (piece[1] >> 7) & 1;
    // Piece 0 starts a new frame whatever was being gathered, and an unfinished one is discarded.
    if (pieceSub == 0) {
        mainNo_ = pieceMain;
        frameLen_ = 0;
        subNo_ = 0;
    }
    if (pieceMain == mainNo_ && pieceSub == subNo_) {
        const int add = static_cast<int>(len) - 6;
        // Grows to half as much again as needed: 47900 bytes plus 499 resizes the buffer to 72598.
        if (static_cast<int>(frameBuf_.size()) < frameLen_ + add) {
            frameBuf_.resize(static_cast<std::size_t>((frameLen_ + add) * 3 / 2));
        }
        std::memcpy(frameBuf_.data() + frameLen_, piece + 6, static_cast<std::size_t>(add));
        frameLen_ += add;
        subNo_ = static_cast<std::uint8_t>(subNo_ + 1);
    } else {
        char text[160];
        std::snprintf(text, sizeof text,
                      "YYYYYYYYYYYYYYYYYProcessFrameData MainNo:%d,%d,SubNo:%d,%d,bEnd:%d\n",
                      pieceMain, mainNo_, pieceSub, subNo_, pieceEnd);
        Write(2, text);
        // After a gap the next expected piece is 0, so the rest of the broken frame is rejected
        // piece by piece until a new frame starts.
        mainNo_ = 0;
        subNo_ = 0;
        frameLen_ = 0;
    }
    // The length test also stops the end piece of a broken frame from reporting a frame.
    if (pieceEnd == 0 || frameLen_ == 0) {
        return 0;
    }
    // The time comes from the end piece alone; values in earlier pieces are not compared with it.
    frameTime_ = piece[2] | (piece[3] << 8) | (piece[4] << 16) |
                 (static_cast<std::uint32_t>(piece[5]) << 24);
    return 1;
}

} // namespace refpeer
