"""Round trips through the Python layer: what the decoder hands out is what was sent, once, in
order, through loss, reordering, copies and stray datagrams."""

import copy
import pickle

import pytest

import wyvelle
from conftest import make_frames


def check_delivery(sent, delivered):
    """Every delivered frame is a sent one, byte for byte, in order, at most once; returns the
    frame numbers that came out."""
    numbers = [frame.number for frame in delivered]
    assert numbers == sorted(set(numbers)), "frames out of order or repeated"
    for frame in delivered:
        assert isinstance(frame, bytes)
        assert bytes(frame) == sent[frame.number - 1]
    return numbers


def stream(sent, channel, encoder=None):
    """Sends every frame and a final flush through channel (a function from the list of all
    datagrams to the list delivered), returning what the decoder handed out. The stream's last
    block may wait for the receiver's bound (a repair that needs exactly k packets of a block
    closed early waits for it), so the decoder has one, on a clock of the test's, and is polled
    past it at the end."""
    now = [0]
    encoder = encoder or wyvelle.Encoder(k=8, m=4)
    with encoder, wyvelle.Decoder(latency_ms=50, clock=lambda: now[0]) as decoder:
        datagrams = []
        for frame in sent:
            datagrams += encoder.send(frame)
        datagrams += encoder.flush()
        delivered = []
        for datagram in channel(datagrams):
            delivered += decoder.receive(datagram)
        now[0] = 1000
        delivered += decoder.poll()[0]
        return delivered


def every_tenth_lost(datagrams):
    return [d for i, d in enumerate(datagrams) if i % 10 != 3]


def shuffled_in_eights(rng):
    def channel(datagrams):
        out = []
        for start in range(0, len(datagrams), 8):
            chunk = datagrams[start : start + 8]
            rng.shuffle(chunk)
            out += chunk
        return out

    return channel


def copies_and_strays(rng):
    def channel(datagrams):
        out = []
        for datagram in datagrams:
            out += [datagram, datagram]
            if rng.random() < 0.2:
                out.append(bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 1100))))
        return out

    return channel


@pytest.mark.parametrize(
    "name",
    ["clean", "every tenth lost", "reordered within a block", "copies and stray datagrams"],
)
def test_every_frame_through_what_parity_repairs(name, rng):
    channels = {
        "clean": lambda datagrams: datagrams,
        "every tenth lost": every_tenth_lost,
        "reordered within a block": shuffled_in_eights(rng),
        "copies and stray datagrams": copies_and_strays(rng),
    }
    sent = make_frames(rng, 150)
    delivered = stream(sent, channels[name])
    assert check_delivery(sent, delivered) == list(range(1, len(sent) + 1))


@pytest.mark.parametrize("k,m,loss", [(8, 2, 0.05), (4, 4, 0.2), (16, 1, 0.3), (1, 1, 0.5)])
def test_random_loss_delivers_only_what_was_sent(k, m, loss, rng):
    sent = make_frames(rng, 200, high=3000)
    delivered = stream(
        sent,
        lambda datagrams: [d for d in datagrams if rng.random() >= loss],
        encoder=wyvelle.Encoder(k=k, m=m),
    )
    numbers = check_delivery(sent, delivered)
    assert numbers, "nothing came through"
    # What the decoder says it missed adds up to the gaps in the numbers.
    assert sum(frame.lost_before for frame in delivered) == numbers[-1] - len(numbers)


def test_a_burst_longer_than_parity_loses_only_its_own_frames(rng):
    sent = make_frames(rng, 120, high=1500)
    with wyvelle.Encoder(k=8, m=2) as encoder, wyvelle.Decoder(latency_ms=50) as decoder:
        datagrams = [d for frame in sent for d in encoder.send(frame)] + encoder.flush()
        burst = range(len(datagrams) // 2, len(datagrams) // 2 + 12)
        delivered = []
        for i, datagram in enumerate(datagrams):
            if i not in burst:
                delivered += decoder.receive(datagram)
        numbers = check_delivery(sent, delivered)
        missing = sorted(set(range(1, len(sent) + 1)) - set(numbers))
        assert missing, "twelve datagrams in a row cannot all be rebuilt by two parity packets"
        assert missing == list(range(missing[0], missing[-1] + 1)), "losses outside the burst"
        assert decoder.stats().packets_given_up > 0


def test_a_restarted_sender_is_taken_up(rng):
    first, second = make_frames(rng, 30), make_frames(rng, 30)
    with wyvelle.Decoder() as decoder:
        delivered = []
        for frames in (first, second):
            with wyvelle.Encoder(k=4, m=2) as encoder:
                for frame in frames:
                    for datagram in encoder.send(frame):
                        delivered += decoder.receive(datagram)
                for datagram in encoder.flush():
                    delivered += decoder.receive(datagram)
        assert [bytes(f) for f in delivered] == first + second
        assert [f.new_stream for f in delivered].count(True) == 2
        assert decoder.stats().stream_restarts == 1


def test_parity_shaped_for_original_decoders_or_not(rng):
    # With more parity than data, the shape an original decoder needs keeps some parity home;
    # both shapes carry every frame to this library's decoder.
    sent = make_frames(rng, 20)
    counts = {}
    for original in (True, False):
        encoder = wyvelle.Encoder(k=1, m=9, original_decoders=original)
        delivered = stream(sent, lambda datagrams: counts.setdefault(original, datagrams), encoder)
        assert [bytes(f) for f in delivered] == sent
    assert len(counts[True]) < len(counts[False])


def test_small_frames_travel_cut_short_with_parity_to_their_size(rng):
    # A 200-byte message flushed alone: one data packet cut to its size and, sized to a block of
    # one, one parity packet; with all_parity every parity packet, whole or cut alike.
    sent = make_frames(rng, 10, 1, 200)
    for all_parity, trim in ((False, True), (True, True), (False, False)):
        with wyvelle.Encoder(
            k=8, m=4, stream_header=True, all_parity=all_parity, trim_packets=trim
        ) as encoder, wyvelle.Decoder(stream_header=True, trim_packets=trim) as decoder:
            delivered, datagrams = [], []
            for frame in sent:
                made = encoder.send(frame) + encoder.flush()
                datagrams += made
                for datagram in made:
                    delivered += decoder.receive(datagram)
            assert [bytes(f) for f in delivered] == sent
            assert encoder.stats().parity_left_home == (0 if all_parity else 3 * len(sent))
            assert (encoder.stats().padding_left_out > 0) == trim
            longest = max(len(d) for d in datagrams)
            assert longest < 521 if trim else longest >= 521
            assert (decoder.stats().packets_padded > 0) == trim


def test_a_sink_streams_datagrams_as_they_are_made(rng):
    sent = make_frames(rng, 40)
    with wyvelle.Decoder() as decoder:
        delivered = []
        with wyvelle.Encoder(k=8, m=4, sink=lambda d: delivered.extend(decoder.receive(d))) as enc:
            for frame in sent:
                assert enc.send(frame) == []
            assert enc.flush() == []
        assert [bytes(f) for f in delivered] == sent


def test_latency_bound_on_a_clock_of_our_own():
    now = [1000]
    clock = lambda: now[0]  # noqa: E731
    # The stream header lets the decoder take the block closed early as ended at once.
    with wyvelle.Encoder(
        k=8, m=2, latency_ms=5, clock=clock, stream_header=True
    ) as encoder, wyvelle.Decoder(latency_ms=6, clock=clock, stream_header=True) as decoder:
        assert encoder.send(b"tail of a pause") == [], "a small frame waits for its unit"
        datagrams, wait = encoder.poll()
        assert datagrams == [] and wait == 5
        now[0] += 5
        datagrams, wait = encoder.poll()
        assert datagrams, "the bound sends what was held"
        assert wait is None
        frames = [f for d in datagrams for f in decoder.receive(d)]
        assert frames == [b"tail of a pause"]
        assert frames[0].timestamp == 1000
        assert decoder.poll() == ([], None)


def test_a_gap_is_given_up_at_the_receiver_bound():
    now = [0]
    sent = [bytes([i]) * 600 for i in range(6)]
    with wyvelle.Encoder(k=4, m=1) as encoder, wyvelle.Decoder(
        latency_ms=20, clock=lambda: now[0]
    ) as decoder:
        datagrams = [d for frame in sent for d in encoder.send(frame)] + encoder.flush()
        # Two data datagrams of the first block lost: one parity packet cannot rebuild them, and
        # the stream is too short for its own progress to give them up.
        delivered = [f for d in datagrams[:1] + datagrams[3:] for f in decoder.receive(d)]
        frames, wait = decoder.poll(now_ms=0)
        assert delivered == [] and frames == []
        assert wait is not None and 0 < wait <= 20
        now[0] = 25
        frames, wait = decoder.poll(now_ms=25)
        assert frames, "the frames behind the gap come out once it is given up"
        assert all(bytes(f) == sent[f.number - 1] for f in frames)
        assert decoder.stats().gaps_timed_out >= 1


def test_frame_information():
    with wyvelle.Encoder(k=4, m=2, frame_marks=True) as encoder, wyvelle.Decoder() as decoder:
        datagrams = []
        for i in range(6):
            datagrams += encoder.send(bytes([i]) * 700, flag=i % 2)
        datagrams += encoder.flush()
        delivered = [f for d in datagrams[:2] + datagrams[4:] for f in decoder.receive(d)]
        assert [f.number for f in delivered] == list(range(1, 7))
        assert [f.flag for f in delivered] == [0, 1, 0, 1, 0, 1]
        assert [f.new_stream for f in delivered] == [True] + [False] * 5
        assert all(f.lost_before == 0 and not f.large for f in delivered)


def test_large_frames_travel_whole(rng):
    big = bytes(rng.getrandbits(8) for _ in range(300_000))
    # With the stream header the last block, closed early, is rebuilt without waiting for more.
    with wyvelle.Encoder(
        k=16, m=4, large_frames=True, stream_header=True
    ) as encoder, wyvelle.Decoder(large_frames=True, stream_header=True) as decoder:
        datagrams = encoder.send(big) + encoder.send(b"after") + encoder.flush()
        delivered = [f for d in every_tenth_lost(datagrams) for f in decoder.receive(d)]
        assert [bytes(f) for f in delivered] == [big, b"after"]
        assert delivered[0].large and not delivered[1].large
        assert encoder.stats().large_frames == 1


def test_delivered_frames_are_copies():
    with wyvelle.Encoder(k=2, m=1) as encoder, wyvelle.Decoder() as decoder:
        frame = bytearray(b"x" * 3000)
        datagrams = encoder.send(frame)
        assert frame == bytearray(b"x" * 3000), "the caller's buffer was written"
        datagrams += encoder.send(b"y" * 3000) + encoder.flush()
        first = decoder.receive(datagrams[0]) + decoder.receive(datagrams[1])
        kept = [bytes(f) for f in first]
        rest = [f for d in datagrams[2:] for f in decoder.receive(d)]
        assert [bytes(f) for f in first] == kept, "a frame changed under a later call"
        assert [bytes(f) for f in first + rest] == [b"x" * 3000, b"y" * 3000]


def test_frames_copy_and_pickle_with_what_they_know():
    with wyvelle.Encoder(k=1, m=1, frame_marks=True) as encoder, wyvelle.Decoder() as decoder:
        datagrams = encoder.send(b"abc", flag=1) + encoder.flush()
        [frame] = [f for d in datagrams for f in decoder.receive(d)]
    for twin in (copy.copy(frame), pickle.loads(pickle.dumps(frame))):
        assert twin == b"abc" and type(twin) is wyvelle.Frame
        assert (twin.number, twin.flag, twin.new_stream) == (1, 1, True)
