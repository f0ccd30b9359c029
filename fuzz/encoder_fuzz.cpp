// The encoder object driven by arbitrary call sequences: configurations in and out of range,
// frame sizes from 0 to beyond what one frame may carry, frame flags, stream tags, a sink that
// comes and goes and a sink that calls back into the encoder.
//
// Every datagram is checked against the wire format and the block numbering. While the encoder
// runs with a packet size of 512 the datagrams also go to a decoder, optionally with one data
// packet of every block taken out (its parity rider kept), and the frames coming out must be the
// frames that went in, byte for byte and in order, none skipped; with nothing taken out, every
// frame must arrive once the last unit has been pushed out, and every frame of a configuration
// once InitFecEnc has sent that configuration's tail. Code 10 sets the datagram trailer (the
// next byte: none, checksum, MAC under key A or B) on the encoder and on the decoder alike;
// every datagram must then end in the trailer of its other bytes.
#include "fuzz_check.h"
#include "fuzz_trailer.h"

#include <wyvelle/wyvelle.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxSafeFrame = 15 + 127 * 499; // always fits in 128 pieces

struct Frame {
    std::vector<std::uint8_t> bytes;
    bool required; // must come out; frames that may be refused need not
};

class Harness;

class Sink : public IFecSink {
public:
    explicit Sink(Harness* h) : h_(h) {}
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override;

private:
    Harness* h_;
};

class Harness {
public:
    Harness() : sink_(this) {
        enc_ = CreateFecEncoder();
        FUZZ_CHECK(enc_ != nullptr, "no encoder");
    }
    ~Harness() {
        DestroyFecEncoder(enc_);
        DestroyFecDecoder(dec_);
    }

    void Run(fuzz::Input& in);
    void OnDatagram(const unsigned char* p, int len);

private:
    void Init(int k, int m, int p, std::uint8_t mode, std::uint8_t dropSel);
    void Send(int len, int flag);
    void Deliver(const unsigned char* p, std::size_t len);
    void Drain();
    void NewEpoch();

    IFecEncoder* enc_ = nullptr;
    IFecDecoder* dec_ = nullptr;
    Sink sink_;
    bool sinkSet_ = false;
    std::uint16_t tag_ = 0;
    int flag_ = 0;
    int outerFlag_ = 0;             // flag of the call a frame sent from the sink interrupted
    int storedK_ = 0, storedM_ = 0; // what the encoder keeps between configurations
    int k_ = 0, m_ = 0, p_ = 0;
    bool engine_ = false; // an engine that accepts units exists
    // Per configuration.
    bool checkFrames_ = false; // frames go to a decoder and are compared
    bool complete_ = false;    // every required frame must arrive
    bool drop_ = false;
    int dropIndex_ = 0;
    bool reenterTag_ = false, reenterSend_ = false, reenterClose_ = false;
    int depth_ = 0;
    bool inInit_ = false;       // InitFecEnc is sending the old configuration's tail
    bool closedInInit_ = false; // and the sink closed the encoder meanwhile
    std::vector<std::vector<std::uint8_t>> sentInInit_; // frames the sink sent meanwhile
    std::uint32_t datagrams_ = 0;
    bool seqKnown_ = false;
    bool fromStart_ = false;
    std::uint16_t nextBlock_ = 0;
    int nextIndex_ = 0;
    std::uint64_t blocksDone_ = 0;
    std::deque<Frame> expected_;
    bool haveTime_ = false;
    std::uint32_t lastTime_ = 0;
    std::uint32_t content_ = 1;
    std::size_t budget_ = 24000; // bytes of ordinary frames per input, to keep executions short
    bool bigSent_ = false;
    int trailer_ = fuzz::kTrailerNone;
};

int32_t Sink::OnSendFecData(const unsigned char* pData, int32_t nLen) {
    h_->OnDatagram(pData, nLen);
    return 0;
}

std::uint32_t Word(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Harness::NewEpoch() {
    DestroyFecDecoder(dec_);
    dec_ = nullptr;
    expected_.clear();
    haveTime_ = false;
    datagrams_ = 0;
    seqKnown_ = engine_ && sinkSet_;
    fromStart_ = seqKnown_;
    nextBlock_ = 0;
    nextIndex_ = 0;
    blocksDone_ = 0;
    checkFrames_ = engine_ && p_ == 512 && sinkSet_ && !reenterSend_ && !reenterClose_;
    complete_ = checkFrames_ && !drop_;
    if (checkFrames_) {
        dec_ = CreateFecDecoder();
        FUZZ_CHECK(dec_ != nullptr, "no decoder");
        fuzz::SetTrailer(dec_, trailer_);
    }
}

void Harness::Init(int k, int m, int p, std::uint8_t mode, std::uint8_t dropSel) {
    // A working encoder first sends what the old configuration holds: the open unit, filler
    // units to the end of the block and all parity still due; those datagrams are checked
    // against the old configuration and go to the old decoder.
    inInit_ = true;
    closedInInit_ = false;
    sentInInit_.clear();
    enc_->InitFecEnc(k, m, p);
    inInit_ = false;
    if (k == storedK_ && m == storedM_ && p == 0) {
        return; // documented to change nothing
    }
    if (complete_) {
        // Nothing was taken out: the tail brought every frame of the old configuration.
        for (const Frame& f : expected_) {
            FUZZ_CHECK(!f.required, "frame of %zu bytes never arrived before the switch",
                       f.bytes.size());
        }
    }
    drop_ = (mode & 1) != 0;
    dropIndex_ = dropSel;
    reenterTag_ = (mode & 2) != 0;
    reenterSend_ = (mode & 0x1C) == 0x04;
    reenterClose_ = (mode & 0x1C) == 0x08;
    storedK_ = k;
    storedM_ = m;
    k_ = k;
    m_ = m;
    p_ = p;
    // Closed from the sink while the tail went out: InitFecEnc builds no engine then.
    engine_ = k >= 1 && k <= 32 && m >= 1 && m <= 32 && p >= 1 && p <= 512 && !closedInInit_;
    drop_ = drop_ && m_ <= k_;
    NewEpoch();
    // A frame the sink sent while the tail went out belongs to the new configuration: the old
    // one had sent everything first.
    if (checkFrames_) {
        for (std::vector<std::uint8_t>& f : sentInInit_) {
            expected_.push_back(Frame{std::move(f), true});
        }
    }
    sentInInit_.clear();
}

void Harness::OnDatagram(const unsigned char* d, int withTrailer) {
    FUZZ_CHECK(engine_, "datagram of %d bytes without a working engine (k %d m %d P %d)",
               withTrailer, k_, m_, p_);
    // The trailer first: the datagram less it must be what an encoder without it sends.
    const int len = withTrailer - fuzz::TrailerSize(trailer_);
    FUZZ_CHECK(len > 5, "datagram of %d bytes with a trailer of %d", withTrailer,
               fuzz::TrailerSize(trailer_));
    std::vector<std::uint8_t> resigned(d, d + len);
    fuzz::AppendTrailer(&resigned, trailer_);
    FUZZ_CHECK(std::memcmp(resigned.data(), d, resigned.size()) == 0,
               "trailer of a %d-byte datagram is not that of its bytes (setting %d)", len,
               trailer_);
    const int packet = 4 + p_;
    FUZZ_CHECK(len == 5 + packet || len == 5 + 2 * packet, "datagram of %d bytes for P %d", len,
               p_);
    FUZZ_CHECK(d[0] == 3, "byte 0 is %d", d[0]);
    FUZZ_CHECK((d[1] | (d[2] << 8)) == tag_, "tag %d, expected %d", d[1] | (d[2] << 8), tag_);
    // Inside a frame the sink sends, the datagrams still due for the interrupted call (the rest
    // of its unit, or of InitFecEnc's tail) go first and keep that call's flag.
    FUZZ_CHECK(d[3] == 1 + 2 * (flag_ & 1) || (depth_ > 0 && d[3] == 1 + 2 * (outerFlag_ & 1)),
               "byte 3 is %d with frame flag %d", d[3], flag_);
    FUZZ_CHECK(d[4] == (m_ & 0x7F), "byte 4 is %d with m %d", d[4], m_);
    const bool withParity = len == 5 + 2 * packet;
    const unsigned char* data = d + len - packet;
    const std::uint32_t w = Word(data);
    const int block = w & 0xFFFF, index = (w >> 16) & 0x3F;
    FUZZ_CHECK(int((w >> 27) + 1) == k_ && int(((w >> 22) & 0x1F) + 1) == m_,
               "packet header %08x for k %d m %d", w, k_, m_);
    if (!withParity && index >= k_) {
        // Parity alone: when m > k more parity leaves per data packet than one datagram holds,
        // and all that is still due leaves this way when InitFecEnc ends a configuration.
        FUZZ_CHECK(m_ > k_ || inInit_, "parity-only datagram with k %d m %d", k_, m_);
        FUZZ_CHECK(m_ > k_ || nextIndex_ == 0 || !seqKnown_,
                   "parity drained before the last block was filled (index %d)", nextIndex_);
        FUZZ_CHECK(index < k_ + m_, "parity index %d (k %d m %d)", index, k_, m_);
        const int behind = (nextBlock_ - block) & 0xFFFF;
        FUZZ_CHECK(!seqKnown_ || (behind >= 1 && behind <= 64),
                   "parity of block %d while block %d is being filled", block, nextBlock_);
        if (checkFrames_) {
            Deliver(d, static_cast<std::size_t>(withTrailer));
        }
        return;
    }
    FUZZ_CHECK(index < k_, "data packet index %d with k %d", index, k_);
    if (!seqKnown_) {
        seqKnown_ = true;
        nextBlock_ = static_cast<std::uint16_t>(block);
        nextIndex_ = index;
    }
    FUZZ_CHECK(block == nextBlock_ && index == nextIndex_, "data packet %d/%d, expected %d/%d",
               block, index, nextBlock_, nextIndex_);
    if (++nextIndex_ == k_) {
        nextIndex_ = 0;
        ++nextBlock_;
        ++blocksDone_;
    }
    if (withParity) {
        const std::uint32_t pw = Word(d + 5);
        const int pBlock = pw & 0xFFFF, pIndex = (pw >> 16) & 0x3F;
        FUZZ_CHECK(pw >> 22 == w >> 22, "parity header %08x beside data header %08x", pw, w);
        FUZZ_CHECK(pIndex >= k_ && pIndex < k_ + m_, "parity index %d (k %d m %d)", pIndex, k_, m_);
        const int behind = (block - pBlock) & 0xFFFF;
        FUZZ_CHECK(behind >= 1 && behind <= 64, "parity of block %d beside block %d", pBlock,
                   block);
        if (m_ <= k_) {
            FUZZ_CHECK(behind == 1 && pIndex == k_ + index, "parity %d/%d beside data %d/%d",
                       pBlock, pIndex, block, index);
        }
    } else if (m_ <= k_ && fromStart_) {
        // With m <= k every parity packet travels: the first m datagrams of every block but the
        // first carry the previous block's parity.
        const bool firstBlock = blocksDone_ == 0 || (blocksDone_ == 1 && nextIndex_ == 0);
        FUZZ_CHECK(firstBlock || index >= m_, "no parity beside data %d/%d (k %d m %d)", block,
                   index, k_, m_);
    }
    ++datagrams_;

    if (checkFrames_) {
        if (drop_ && index == dropIndex_ % k_) {
            if (withParity) {
                std::vector<unsigned char> rider(d, d + 5 + packet);
                fuzz::AppendTrailer(&rider, trailer_);
                Deliver(rider.data(), rider.size());
            }
        } else {
            Deliver(d, static_cast<std::size_t>(withTrailer));
        }
    }

    if (depth_ == 0 && (reenterTag_ || reenterSend_ || reenterClose_) && datagrams_ % 3 == 0) {
        ++depth_;
        if (reenterTag_) {
            tag_ = static_cast<std::uint16_t>(tag_ * 31 + 7);
            enc_->SetStreamTag(tag_);
        }
        if (reenterSend_) {
            Send(40, 0);
        }
        if (reenterClose_) {
            enc_->CloseFecEnc();
            engine_ = false;
            closedInInit_ = closedInInit_ || inInit_;
        }
        --depth_;
    }
}

void Harness::Deliver(const unsigned char* p, std::size_t len) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[len]);
    std::memcpy(copy.get(), p, len);
    dec_->OnRecvFecData(copy.get(), static_cast<std::uint32_t>(len));
    Drain();
}

void Harness::Drain() {
    for (;;) {
        int32_t frameLen = -1;
        std::uint32_t stamp = 0;
        const unsigned char* f = dec_->GetFrameData(&frameLen, &stamp);
        if (f == nullptr) {
            FUZZ_CHECK(frameLen == 0, "no frame but length %d", frameLen);
            return;
        }
        FUZZ_CHECK(frameLen > 0, "frame of length %d", frameLen);
        bool matched = false;
        while (!expected_.empty()) {
            Frame front = std::move(expected_.front());
            expected_.pop_front();
            if (front.bytes.size() == static_cast<std::size_t>(frameLen) &&
                std::memcmp(front.bytes.data(), f, front.bytes.size()) == 0) {
                matched = true;
                break;
            }
            FUZZ_CHECK(!front.required, "frame of %zu bytes skipped, got one of %d bytes",
                       front.bytes.size(), frameLen);
        }
        FUZZ_CHECK(matched, "decoder handed out a frame of %d bytes that was never sent", frameLen);
        FUZZ_CHECK(!haveTime_ || static_cast<std::int32_t>(stamp - lastTime_) >= 0,
                   "timestamp went back from %u to %u", lastTime_, stamp);
        haveTime_ = true;
        lastTime_ = stamp;
    }
}

void Harness::Send(int len, int flag) {
    const std::size_t size = static_cast<std::size_t>(len > 0 ? len : 0);
    // Exactly the frame and the 6 bytes in front that the encoder may use.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size + 6]);
    std::memset(buf.get(), 0xEE, 6);
    std::vector<std::uint8_t> original(size);
    for (std::size_t i = 0; i < size; ++i) {
        content_ = content_ * 1103515245u + 12345u;
        original[i] = static_cast<std::uint8_t>(content_ >> 23);
    }
    std::copy(original.begin(), original.end(), buf.get() + 6);
    if (checkFrames_ && depth_ == 0 && size > 0 && engine_) {
        expected_.push_back(Frame{original, size <= static_cast<std::size_t>(kMaxSafeFrame)});
    }
    if (inInit_ && depth_ > 0 && size > 0 && size <= static_cast<std::size_t>(kMaxSafeFrame)) {
        sentInInit_.push_back(original);
    }
    const int outerFlag = flag_;
    if (depth_ > 0) {
        outerFlag_ = flag_;
    }
    flag_ = flag;
    enc_->SendFrameData(buf.get() + 6, len, flag);
    if (depth_ > 0) {
        flag_ = outerFlag; // the call the sink interrupted keeps its own flag
    }
    if (len <= 0) {
        for (int i = 0; i < 6; ++i) {
            FUZZ_CHECK(buf[i] == 0xEE, "bytes in front of an empty frame written");
        }
    }
}

void Harness::Run(fuzz::Input& in) {
    static const int kOddSizes[8] = {0, -1, 513, 2048, 2049, 100000, INT_MIN, 512};
    static const int kSmallSizes[6] = {1, 2, 7, 100, 511, 0};
    static const int kFlags[8] = {0, 0, 1, 2, -1, 0, 0, 1};
    for (int op = 0; op < 400 && !in.Empty(); ++op) {
        const std::uint8_t code = in.Byte();
        switch (code & 0x0F) {
        case 0: {
            const std::uint8_t sel = in.Byte();
            int k, m, p;
            if (sel < 200) {
                k = 1 + in.Byte() % 32;
                m = 1 + in.Byte() % 32;
                p = sel < 150 ? 512 : kSmallSizes[in.Byte() % 6];
            } else {
                k = static_cast<std::int8_t>(in.Byte());
                m = static_cast<std::int8_t>(in.Byte());
                p = kOddSizes[in.Byte() % 8];
            }
            const std::uint8_t mode = in.Byte();
            Init(k, m, p, mode, in.Byte());
            break;
        }
        case 7:
            tag_ = in.U16();
            enc_->SetStreamTag(tag_);
            break;
        case 8:
            sinkSet_ = (in.Byte() & 1) != 0;
            enc_->SetFecSink(sinkSet_ ? &sink_ : nullptr);
            if (!sinkSet_) {
                // Units go on being numbered with nobody watching.
                seqKnown_ = false;
                fromStart_ = false;
                checkFrames_ = complete_ = false;
                DestroyFecDecoder(dec_);
                dec_ = nullptr;
                expected_.clear();
            }
            break;
        case 10:
            trailer_ = in.Byte() & 3;
            fuzz::SetTrailer(enc_, trailer_);
            if (dec_ != nullptr) {
                fuzz::SetTrailer(dec_, trailer_);
            }
            break;
        case 9:
            enc_->CloseFecEnc();
            engine_ = false;
            NewEpoch();
            break;
        default: {
            const std::uint8_t sel = in.Byte();
            int len;
            switch (sel >> 6) {
            case 0:
                len = sel & 63;
                break;
            case 1:
                len = in.Byte() * 4;
                break;
            case 2:
                len = in.U16() % 8000;
                break;
            default:
                len = (sel & 1) ? 63300 + in.U16() % 700 : 40000 + in.U16() % 30000;
                break;
            }
            if (sel == 0xFF) {
                len = -static_cast<int>(in.Byte());
            }
            if (len > 8000) {
                // One large frame per input: enough to reach the 128-piece limit.
                if (bigSent_) {
                    len %= 8000;
                }
                bigSent_ = true;
            }
            if (len > 0 && len <= 8000) {
                if (static_cast<std::size_t>(len) > budget_) {
                    len = 1;
                }
                budget_ -= static_cast<std::size_t>(len);
            }
            Send(len, kFlags[(code >> 4) & 7]);
            break;
        }
        }
    }
    // Push the open unit out: afterwards every frame must have reached the decoder.
    if (engine_ && sinkSet_) {
        Send(0, 1);
        if (complete_) {
            for (const Frame& f : expected_) {
                FUZZ_CHECK(!f.required, "frame of %zu bytes never arrived", f.bytes.size());
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Harness h;
    h.Run(in);
    return 0;
}
