#pragma once

// Streams for the compatibility suite and the one judgement it rests on: datagrams fed to the
// reference decoder (an original peer, tests/compat/reference), and every frame it hands out
// held against what was sent. A row says how a stream is made (shape, the encoder's options and
// events, frame sizes and pacing); a pattern says what the link does to it (nothing, loss that
// leaves every block recoverable, one datagram moved). The same rows drive the tests and the
// measuring program, so a figure in the table and a test stand on the same stream.

#include <wyvelle/wyvelle.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace compat {

using Bytes = std::vector<std::uint8_t>;

enum class Trailer { None, Crc, Mac };

// What the sender is asked to do beside sending frames.
struct Events {
    std::uint32_t latencyMs = 0; // FecEncoderSetLatency; the stream is then paced on a clock
    int shortBlocks = -1;        // WYVELLE_ENC_SHORT_BLOCKS when not -1
    bool frameMarks = false;     // WYVELLE_ENC_FRAME_MARKS
    bool largeFrames = false;    // WYVELLE_ENC_LARGE_FRAMES, and one frame of largeFrameSize
    std::size_t largeFrameSize = 150000;
    Trailer trailer = Trailer::None;
    // InitFecEnc(reconfigK, reconfigM) just before frame reconfigAt (-1: never).
    int reconfigAt = -1;
    int reconfigK = 0;
    int reconfigM = 0;
    // The sink calls FecEncoderFlush when it is handed datagram number sinkFlushAt (-1: never).
    int sinkFlushAt = -1;
    // Further options, (option, value), set before InitFecEnc.
    std::vector<std::pair<int, int>> options;
};

struct Row {
    std::string name;
    int k = 0;
    int m = 0;
    int frames = 80;
    std::size_t minSize = 100;
    std::size_t maxSize = 1000;
    std::uint32_t intervalMs = 0; // clock step between frames (with a latency bound)
    Events events;
    // How far one datagram is moved at most (0: 2n places).
    int moveReach = 0;
    // Why the row may lose frames that the reference encoder's stream of the same frames keeps
    // under the same pattern; empty when it may not.
    std::string lossNote;
    // Why an original decoder loses frames of the row even over a perfect link; empty when it
    // does not.
    std::string perfectLossNote;
    // Why an original decoder may hand out frames of the row again or out of order under
    // reordering, as it does those of the reference encoder's stream; empty when it may not.
    std::string faultNote;
};

struct Expected {
    Bytes data;
    std::uint32_t timestamp = 0;
};

struct Stream {
    std::vector<Bytes> datagrams;
    // The frames as an original decoder is to hand them out: the chunks of a large frame apart.
    std::vector<Expected> frames;
    // frames[0, required) must come out; after them comes a tail of frames that only keeps the
    // stream going until the last required ones are through.
    std::size_t required = 0;
    // Datagrams from here on were sent after the tail began; patterns leave them alone.
    std::size_t tailStart = 0;
    // The first datagram sent after the row's event (InitFecEnc, the sink's flush), if any.
    std::size_t eventAt = static_cast<std::size_t>(-1);
};

// Who encodes: the library through its public functions, or the reference encoder (which knows
// none of the events: it sends the same frames, chunks apart, with frame flag 1 on every frame
// when the row bounds latency, so that each frame's tail leaves with the next frame).
enum class Source { Library, Reference };
Stream Produce(const Row& row, Source source);

struct Verdict {
    std::size_t delivered = 0;  // distinct frames handed out, in order or not
    std::size_t duplicated = 0; // frames handed out again
    std::size_t inverted = 0;   // frames handed out after a later one
    std::size_t lost = 0;       // required frames never handed out
    std::size_t invented = 0;   // handed out but never sent (bytes or timestamp)
    std::size_t restarts = 0;   // engines the decoder restarted on a new parity count
    std::string firstFault;     // what went wrong first, for messages
    bool Sound() const { return duplicated == 0 && inverted == 0 && invented == 0; }
};

// The helper every row goes through: feeds the datagrams, in the order given, to a fresh
// reference decoder, takes every frame it hands out after each datagram (as an application
// does), and judges them against the frames sent.
Verdict JudgeByReference(const std::vector<Bytes>& datagrams, const Stream& sent);
// The other direction: the same judgement of the library's decoder, with its default options.
Verdict JudgeByLibrary(const std::vector<Bytes>& datagrams, const Stream& sent);

// Patterns. Lose drops datagrams at random with probability p, never more than m packets of any
// block (so every block stays recoverable from what arrives), and nothing from tailStart on.
std::vector<Bytes> Lose(const Stream& s, int m, double p, std::uint32_t seed);
// Datagram `from` moved `by` places (negative: earlier), the rest in order.
std::vector<Bytes> Move(const std::vector<Bytes>& d, std::size_t from, long by);

} // namespace compat
