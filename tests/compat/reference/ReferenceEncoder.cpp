/*
 * Frames go in and datagrams come out through the sink. Each frame is cut into pieces that are
 * gathered in a unit buffer; a unit that is sent becomes the next data packet of the current
 * block, and its datagram may also carry one parity packet of an earlier block. The block encoder
 * keeps the numbering, a finished block's data and the parity still to be handed out. An engine
 * has to be set up before frames are sent, since units that find none are dropped.
 */
#include "ReferenceEncoder.h"

#include <cstring>

namespace refpeer {

// ---- Block encoder ----

BlockEncoder::BlockEncoder(int n, int k, int packSize) {
    // Leaving early keeps n_ at 0, which IsValid() reads as failure, so EncodePacket then refuses
    // every packet.
    if (!IsValidFecParam(n, k) || packSize <= 0 || packSize > 512) {
        return;
    }
    n_ = n;
    k_ = k;
    m_ = n - k;
    packSize_ = packSize;
    codec_ = std::make_unique<RsCodec>(m_);
    data_.resize(static_cast<std::size_t>(k));
    for (Packet& p : data_) {
        p.bytes.assign(static_cast<std::size_t>(4 + packSize), 0);
        p.len = packSize;
    }
    // This is m / k rounded up: a new parity group starts every k packets and lasts m packets, so
    // this many can overlap. With k = 2 and m = 3 it is 4 / 2 = 2: the first block's rows leave
    // with packets 3, 4 and 5, and the second block's start at packet 5.
    maxOut_ = (n - 1) / k;
    out_.resize(static_cast<std::size_t>(maxOut_));
    for (Packet& p : out_) {
        p.bytes.assign(static_cast<std::size_t>(4 + packSize), 0);
        p.len = packSize;
    }
}

bool BlockEncoder::EncodePacket(const Packet& in, const Packet** data,
                                std::vector<const Packet*>* parity) {
    *data = nullptr;
    parity->clear();
    if (!IsValid()) {
        return false;
    }
    const int len0 = data_[0].len;
    // The very first packet may be shorter than packSize; its length then binds all later ones.
    if (blockNo_ == 0 && packNo_ == 0) {
        if (in.len > len0) {
            return false;
        }
    } else if (in.len != len0) {
        return false;
    }
    // Parity is computed only when the next block's first packet arrives, and before that packet
    // overwrites data_[0].
    if (packNo_ == 0 && blockNo_ != 0) {
        // The data buffers still hold the finished block.
        ParityGroup group;
        group.blockNo = static_cast<std::uint16_t>(blockNo_ - 1);
        group.rows.resize(static_cast<std::size_t>(m_));
        for (Packet& p : group.rows) {
            p.bytes.assign(static_cast<std::size_t>(4 + packSize_), 0);
            p.len = packSize_;
        }
        const int len = data_[0].len;
        std::vector<std::uint8_t> column(static_cast<std::size_t>(k_));
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(m_));
        // Coding runs across the packets: byte j of the k payloads gives byte j of each parity
        // row. Header words are not covered.
        for (int j = 0; j < len; ++j) {
            for (int i = 0; i < k_; ++i) {
                column[i] = data_[i].Payload()[j];
            }
            codec_->Encode(column.data(), k_, rows.data(), m_);
            for (int t = 0; t < m_; ++t) {
                group.rows[t].Payload()[j] = rows[t];
            }
        }
        groups_.push_back(std::move(group));
    }
    Packet& stored = data_[static_cast<std::size_t>(packNo_)];
    stored.bytes.assign(in.bytes.begin(), in.bytes.begin() + 4 + in.len);
    stored.bytes.resize(static_cast<std::size_t>(4 + packSize_), 0);
    stored.len = in.len;
    SetFecHeader(stored, n_, k_, static_cast<std::uint16_t>(blockNo_), packNo_);
    *parity = GetParityPackets();
    *data = &stored;
    if (++packNo_ == k_) {
        packNo_ = 0;
        ++blockNo_;
    }
    return true;
}

std::vector<const Packet*> BlockEncoder::GetParityPackets() {
    // Used-up groups go first, so they neither count against maxOut_ nor get asked for a row past
    // m - 1.
    groups_.remove_if([this](const ParityGroup& g) { return g.nextOut == m_; });
    std::vector<const Packet*> handed;
    if (static_cast<int>(groups_.size()) > maxOut_) {
        return handed;
    }
    for (ParityGroup& g : groups_) {
        if (static_cast<int>(handed.size()) >= maxOut_) {
            break;
        }
        const int row = g.nextOut++;
        Packet& out = out_[handed.size()];
        out.bytes = g.rows[static_cast<std::size_t>(row)].bytes;
        out.len = g.rows[static_cast<std::size_t>(row)].len;
        SetFecHeader(out, n_, k_, g.blockNo, k_ + row);
        handed.push_back(&out);
    }
    return handed;
}

// ---- Encoder object ----

Encoder::Encoder(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
    inPacket_.bytes.assign(4 + 2048, 0);
    inPacket_.len = 2048;
}

void Encoder::InitFecEnc(int k, int m, int packSize) {
    // A packSize of 0 with unchanged k and m keeps the current state; any other size starts
    // afresh, dropping a partly filled unit.
    if (k == dataNum_ && m == parityNum_ && packSize == 0) {
        return;
    }
    CloseFecEnc();
    dataNum_ = k;
    parityNum_ = m;
    engine_ = std::make_unique<BlockEncoder>(k + m, k, packSize);
    inPacket_.len = packSize > 2048 ? 2048 : packSize;
}

void Encoder::CloseFecEnc() {
    engine_.reset();
    packPos_ = 0;
    frameNo_ = 0;
}

void Encoder::SendFrameData(std::uint8_t* data, int len, int frameFlag) {
    frameFlag_ = frameFlag;
    // frameFlag_ is already the new one, so the unit pushed out here carries the new frame's flag.
    if (frameFlag != 0 && packPos_ > 0) {
        SendPackUnit(packBuf_, packPos_);
        packPos_ = 0;
    }
    ++frameNo_;
    std::uint8_t pieceNo = 0;
    while (len > 0) {
        // From the second piece on, these 6 bytes are payload already copied into a unit, so
        // overwriting them loses nothing.
        std::uint8_t* header = data - 6;
        header[0] = frameNo_;
        header[1] = static_cast<std::uint8_t>(pieceNo & 0x7F);
        const std::uint32_t now = clock_();
        for (int i = 0; i < 4; ++i) {
            header[2 + i] = static_cast<std::uint8_t>(now >> (8 * i));
        }
        ++pieceNo;
        // taken counts the 6 header bytes. A unit left open has at most 491 bytes used, so at
        // least 21 are free and each pass moves some payload.
        const int taken = AddPiece(header, len + 6);
        data += taken - 6;
        len -= taken - 6;
    }
}

int Encoder::AddPiece(std::uint8_t* piece, int len) {
    if (packPos_ == 0) {
        std::memset(packBuf_, 0, sizeof packBuf_);
        // Byte 0 holds the piece count in its low two bits, followed by three 2-byte sizes.
        packPos_ = 7;
    }
    const int room = 512 - packPos_;
    int taken = room;
    // The rest of the frame fits, so the top bit of the piece number marks its last piece.
    if (len <= room) {
        piece[1] = static_cast<std::uint8_t>(piece[1] | 0x80);
        taken = len;
    }
    std::memcpy(packBuf_ + packPos_, piece, static_cast<std::size_t>(taken));
    packPos_ += taken;
    const int count = (packBuf_[0] & 3) + 1;
    packBuf_[0] = static_cast<std::uint8_t>((packBuf_[0] & ~3) | count);
    std::uint8_t* size = packBuf_ + 1 + 2 * (count - 1);
    const int old = size[0] | (size[1] << 8);
    // The size takes the low 10 bits, low byte first: 300 is stored as 0x2C, 0x01.
    const int value = (old & ~0x3FF) | (taken & 0x3FF);
    size[0] = static_cast<std::uint8_t>(value);
    size[1] = static_cast<std::uint8_t>(value >> 8);
    if (count == 3 || packPos_ >= 492) {
        SendPackUnit(packBuf_, packPos_);
        packPos_ = 0;
    }
    return taken;
}

bool Encoder::SendPackUnit(const std::uint8_t* unit, int len) {
    if (!engine_ || dataNum_ == 0 || parityNum_ == 0) {
        return false;
    }
    const int packSize = inPacket_.len;
    const int copy = len < packSize ? len : packSize;
    std::memcpy(inPacket_.Payload(), unit, static_cast<std::size_t>(copy));
    // Padding clears the previous unit's bytes and keeps every packet the same length, as
    // EncodePacket demands.
    if (copy < packSize) {
        std::memset(inPacket_.Payload() + copy, 0, static_cast<std::size_t>(packSize - copy));
    }
    const Packet* data = nullptr;
    std::vector<const Packet*> parity;
    if (!engine_->EncodePacket(inPacket_, &data, &parity)) {
        return false;
    }
    sendBuf_[0] = 3;
    sendBuf_[1] = static_cast<std::uint8_t>(streamTag_);
    sendBuf_[2] = static_cast<std::uint8_t>(streamTag_ >> 8);
    sendBuf_[3] = static_cast<std::uint8_t>(1 + 2 * (frameFlag_ & 1));
    sendBuf_[4] = static_cast<std::uint8_t>(parityNum_ & 0x7F);
    int pos = 5;
    // Parity precedes the data packet. Rows handed out together are already marked as used, so
    // those skipped here are not offered again.
    if (parity.size() == 1) {
        std::memcpy(sendBuf_ + pos, parity[0]->bytes.data(),
                    static_cast<std::size_t>(4 + parity[0]->len));
        pos += 4 + parity[0]->len;
    }
    std::memcpy(sendBuf_ + pos, data->bytes.data(), static_cast<std::size_t>(4 + data->len));
    pos += 4 + data->len;
    if (sink_) {
        sink_(sendBuf_, pos);
    }
    return true;
}

} // namespace refpeer
