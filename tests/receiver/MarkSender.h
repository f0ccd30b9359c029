#pragma once

// A sending side for the decoder's extension, written from the byte layouts: frames cut into
// pieces and packed into units as an encoder does, with what the extension adds to the wire and
// an encoder may not send yet: the frame flag marked in every piece's size field (bit 10), large
// frames sent as runs of chunks (bits 11 "more follows" and 12 "continues"), and blocks closed
// early whose parity travels alone with the block's real data count in header byte 3. Block
// numbering and parity come from the library's block encoder engine.

#include "ExtDecoder.h"
#include "Harness.h"

#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace wyt::ext {

constexpr std::uint16_t kMarkFlag = 0x0400;
constexpr std::uint16_t kMarkMore = 0x0800;
constexpr std::uint16_t kMarkContinues = 0x1000;
constexpr std::size_t kChunk = 63388;

// One frame of the wire as sent: a whole frame, or one chunk of a large frame.
struct WireFrame {
    Bytes data;
    std::uint8_t number = 0;  // MainNo
    std::uint32_t serial = 0; // counted from 1, never wrapping
    std::uint32_t stamp = 0;  // of its last piece
    int flag = 0;
    std::size_t large = kNoLarge; // index into MarkSender::large() for a chunk
    static constexpr std::size_t kNoLarge = static_cast<std::size_t>(-1);
};

// A large frame sent as a run of chunks: frames()[first .. first + chunks).
struct LargeSent {
    Bytes data;
    std::size_t first = 0;
    std::size_t chunks = 0;
};

// Where each frame's pieces went: per sent datagram, the frames whose pieces its data packet holds.
struct DatagramInfo {
    Bytes bytes;
    bool parityOnly = false;
    int shortData = 0; // byte 3 bits 2..7
    std::vector<std::size_t> frames;
    std::vector<std::pair<std::uint16_t, int>> packets; // (block, index) of each packet
};

class MarkSender {
public:
    MarkSender(int k, int m)
        : k_(k), m_(m), enc_(std::make_unique<CFecEnc>(k + m, k, 512)),
          in_(std::make_unique<CPacketBuf>(512)) {}

    bool markFlags = false; // bit 10 of every size field carries the frame's flag
    // Called with every datagram as it is sent, beside keeping it.
    std::function<void(const Bytes&)> onDatagram;
    // Keep the datagrams (and what they hold) in datagrams(), and the bytes of every frame.
    bool keep = true;

    int k() const { return k_; }
    int m() const { return m_; }
    const std::vector<DatagramInfo>& datagrams() const { return datagrams_; }
    const std::vector<WireFrame>& frames() const { return frames_; }
    const std::vector<LargeSent>& large() const { return large_; }
    // Piece timestamps: a counter the test may move.
    std::uint32_t stamp = 1000;

    // One ordinary frame (at most 128 pieces); flag as SendFrameData's.
    void Send(const Bytes& frame, int flag = 0) { SendWire(frame, flag, 0, WireFrame::kNoLarge); }

    // One frame of the wire with the given chunk marks, for runs that no sender would send.
    void SendMarked(const Bytes& frame, int flag, std::uint16_t marks) {
        SendWire(frame, flag, marks, WireFrame::kNoLarge);
    }

    // A large frame as a run of chunks of at most `chunk` bytes; the marks as the header says.
    void SendLarge(const Bytes& frame, int flag = 0, std::size_t chunk = kChunk) {
        LargeSent l;
        if (keep) {
            l.data = frame;
        }
        l.first = frames_.size();
        large_.push_back(l);
        const std::size_t idx = large_.size() - 1;
        for (std::size_t pos = 0; pos < frame.size(); pos += chunk) {
            const std::size_t n = std::min(chunk, frame.size() - pos);
            std::uint16_t marks = 0;
            if (pos + n < frame.size()) {
                marks |= kMarkMore;
            }
            if (pos > 0) {
                marks |= kMarkContinues;
            }
            SendWire(Bytes(frame.begin() + static_cast<long>(pos),
                           frame.begin() + static_cast<long>(pos + n)),
                     flag, marks, idx);
            ++large_[idx].chunks;
        }
    }

    // Sends the open unit, closes the open block early (its missing data packets are zero units
    // that stay home) and sends every parity packet still due, each alone; the parity of the
    // block closed early carries its data count in byte 3 when `countInHeader`.
    void Flush(bool countInHeader = true) {
        if (count_ > 0) {
            SendUnit();
        }
        const int have = enc_->m_nPackNo;
        const std::uint16_t closed = static_cast<std::uint16_t>(enc_->m_nBlockNo);
        enc_->CloseBlock();
        while (const CPacketBuf* p = enc_->DrainParity()) {
            const bool mine = have > 0 && p->GetBlockNo() == closed;
            Emit(nullptr, p, mine && countInHeader ? have : 0);
        }
    }

    // The frame number the next frame gets.
    std::uint8_t NextNumber() const { return static_cast<std::uint8_t>(serial_ + 1); }

private:
    void SendWire(const Bytes& frame, int flag, std::uint16_t marks, std::size_t large) {
        WireFrame f;
        if (keep) {
            f.data = frame;
        }
        f.serial = ++serial_;
        f.number = static_cast<std::uint8_t>(f.serial);
        f.flag = flag;
        f.large = large;
        frames_.push_back(f);
        flag_ = flag;
        if (markFlags && (flag & 1) != 0) {
            marks |= kMarkFlag;
        }
        std::size_t pos = 0;
        int sub = 0;
        while (pos < frame.size()) {
            const int room = 512 - used_ - 6;
            const std::size_t left = frame.size() - pos;
            const bool end = left <= static_cast<std::size_t>(room);
            const std::size_t n = end ? left : static_cast<std::size_t>(room);
            AddPiece(f.number, sub++, end, &frame[pos], n, marks);
            pos += n;
        }
        frames_.back().stamp = lastStamp_;
    }

    void AddPiece(std::uint8_t number, int sub, bool end, const std::uint8_t* data, std::size_t n,
                  std::uint16_t marks) {
        const int size = static_cast<int>(n) + 6;
        PutLe16(&unit_[1 + 2 * count_], static_cast<std::uint16_t>(size | marks));
        std::uint8_t* p = &unit_[static_cast<std::size_t>(used_)];
        p[0] = number;
        p[1] = static_cast<std::uint8_t>((sub & 0x7F) | (end ? 0x80 : 0));
        lastStamp_ = stamp++;
        PutLe32(p + 2, lastStamp_);
        std::memcpy(p + 6, data, n);
        used_ += size;
        ++count_;
        unit_[0] = static_cast<std::uint8_t>(count_);
        unitFrames_.push_back(frames_.size() - 1);
        if (count_ == 3 || used_ >= 492) {
            SendUnit();
        }
    }

    void SendUnit() {
        std::memcpy(in_->GetPayload(), unit_.data(), 512);
        in_->m_nLen = 512;
        CPacketBuf* data = nullptr;
        CPacketBuf** parity = nullptr;
        int count = 0;
        enc_->EncodePacket(in_.get(), &data, &parity, &count);
        for (int i = 0; i + 1 < count; ++i) {
            Emit(nullptr, parity[i], 0);
        }
        Emit(data, count > 0 ? parity[count - 1] : nullptr, 0);
        std::fill(unit_.begin(), unit_.end(), 0);
        used_ = 7;
        count_ = 0;
        unitFrames_.clear();
    }

    // A datagram: the parity packet (if any) first, then the data packet (if any).
    void Emit(const CPacketBuf* data, const CPacketBuf* parity, int shortData) {
        DatagramInfo d;
        d.bytes = {3, 0, 0, static_cast<std::uint8_t>(1 | ((flag_ & 1) << 1) | (shortData << 2)),
                   static_cast<std::uint8_t>(m_)};
        for (const CPacketBuf* p : {parity, data}) {
            if (p != nullptr) {
                d.bytes.insert(d.bytes.end(), p->m_pBuf, p->m_pBuf + 4 + p->m_nLen);
                d.packets.push_back({p->GetBlockNo(), p->GetPackNo()});
            }
        }
        d.parityOnly = data == nullptr;
        d.shortData = shortData;
        if (data != nullptr) {
            d.frames = unitFrames_;
        }
        if (onDatagram) {
            onDatagram(d.bytes);
        }
        if (keep) {
            datagrams_.push_back(std::move(d));
        }
    }

    int k_, m_;
    std::unique_ptr<CFecEnc> enc_;
    std::unique_ptr<CPacketBuf> in_;
    Bytes unit_ = Bytes(512, 0);
    int used_ = 7;
    int count_ = 0;
    int flag_ = 0;
    std::uint32_t serial_ = 0;
    std::uint32_t lastStamp_ = 0;
    std::vector<std::size_t> unitFrames_;
    std::vector<DatagramInfo> datagrams_;
    std::vector<WireFrame> frames_;
    std::vector<LargeSent> large_;
};

// The datagram with the packets `lost` names taken out; empty when nothing is left.
inline Bytes Without(const DatagramInfo& d, const std::function<bool(int block, int index)>& lost) {
    Bytes out(d.bytes.begin(), d.bytes.begin() + 5);
    for (std::size_t i = 0; i < d.packets.size(); ++i) {
        if (!lost(d.packets[i].first, d.packets[i].second)) {
            const auto at = d.bytes.begin() + 5 + static_cast<long>(516 * i);
            out.insert(out.end(), at, at + 516);
        }
    }
    return out.size() > 5 ? out : Bytes{};
}

// Feeds the decoder every datagram with the packets `lost` names taken out, taking the frames
// ready after each; returns them all.
inline std::vector<OutFrame> DecodeWithout(CFecDecoder* dec, const std::vector<DatagramInfo>& sent,
                                           const std::function<bool(int block, int index)>& lost) {
    std::vector<OutFrame> out;
    for (const DatagramInfo& d : sent) {
        const Bytes kept = Without(d, lost);
        if (!kept.empty()) {
            Feed(dec, kept);
        }
        for (OutFrame& f : TakeAll(dec)) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

} // namespace wyt::ext
