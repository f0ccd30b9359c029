"""What a Python caller can get wrong raises an exception; nothing reaches the library that could
bring the interpreter down."""

import gc
import threading

import pytest

import wyvelle


@pytest.mark.parametrize(
    "arguments,error",
    [
        (dict(k=0), ValueError),
        (dict(k=33), ValueError),
        (dict(m=0), ValueError),
        (dict(m=33), ValueError),
        (dict(packet_size=0), ValueError),
        (dict(packet_size=513), ValueError),
        (dict(k="8"), TypeError),
        (dict(k=8.0), TypeError),
        (dict(latency_ms=-1), ValueError),
        (dict(stream_tag=1 << 16), ValueError),
        (dict(sink="not callable"), TypeError),
        (dict(clock=5), TypeError),
    ],
)
def test_bad_encoder_arguments(arguments, error):
    with pytest.raises(error):
        wyvelle.Encoder(**arguments)


@pytest.mark.parametrize("frame", ["text", 5, None, 3.5, [1, 2, 3]])
def test_a_frame_must_be_bytes_like(frame):
    with wyvelle.Encoder() as encoder:
        with pytest.raises(TypeError):
            encoder.send(frame)


@pytest.mark.parametrize("datagram", ["text", 1037, None])
def test_a_datagram_must_be_bytes_like(datagram):
    with wyvelle.Decoder() as decoder:
        with pytest.raises(TypeError):
            decoder.receive(datagram)


def test_any_buffer_is_a_frame():
    with wyvelle.Encoder(k=1, m=1) as encoder, wyvelle.Decoder() as decoder:
        frames = [b"bytes", bytearray(b"bytearray"), memoryview(b"..view..")[2:6]]
        frames.append(memoryview(bytes(range(16))).cast("I"))  # not byte-shaped: taken as bytes
        datagrams = [d for f in frames for d in encoder.send(f, flag=1)] + encoder.flush()
        got = [bytes(f) for d in datagrams for f in decoder.receive(bytearray(d))]
        assert got == [b"bytes", b"bytearray", b"view", bytes(range(16))]


def test_frames_out_of_reach_are_refused():
    with wyvelle.Encoder(k=1, m=1) as encoder, wyvelle.Decoder() as decoder:
        with pytest.raises(wyvelle.WyvelleError, match="large_frames"):
            encoder.send(bytes(70_000))
        with pytest.raises(ValueError):
            encoder.send(bytes(wyvelle.LARGE_FRAME_MAX + 1))
        with pytest.raises(ValueError):
            encoder.send(b"x", flag=1 << 40)
        # The encoder goes on; the refused frame used up its number, as the library's do.
        out = [f for d in encoder.send(b"next", flag=1) + encoder.flush() for f in decoder.receive(d)]
        assert out == [b"next"]
        assert (out[0].number, out[0].lost_before) == (2, 1)


@pytest.mark.parametrize(
    "use",
    [
        lambda e, d: e.send(b"x"),
        lambda e, d: e.flush(),
        lambda e, d: e.poll(),
        lambda e, d: e.stats(),
        lambda e, d: e.configure(4, 2),
        lambda e, d: setattr(e, "latency_ms", 5),
        lambda e, d: d.receive(b"x"),
        lambda e, d: d.frames(),
        lambda e, d: d.poll(),
        lambda e, d: d.reset(),
        lambda e, d: d.stats(),
        lambda e, d: d.__enter__(),
    ],
)
def test_use_after_close_raises(use):
    encoder, decoder = wyvelle.Encoder(), wyvelle.Decoder()
    encoder.close()
    decoder.close()
    assert encoder.closed and decoder.closed
    with pytest.raises(wyvelle.WyvelleError, match="closed"):
        use(encoder, decoder)
    encoder.close()  # closing again is harmless
    decoder.close()


def test_a_sink_that_raises():
    calls = []

    def sink(datagram):
        calls.append(datagram)
        raise OSError("network down")

    with wyvelle.Encoder(k=2, m=1, sink=sink) as encoder:
        with pytest.raises(OSError, match="network down"):
            encoder.send(bytes(5000))
        assert len(calls) == 1, "a failed sink is not called again within the call"
        with pytest.raises(OSError):
            encoder.send(bytes(5000))
        assert len(calls) == 2, "the next call uses the sink again"


@pytest.mark.parametrize(
    "inside",
    [
        lambda e: e.send(b"again"),
        lambda e: e.flush(),
        lambda e: e.stats(),
        lambda e: e.set_key(bytes(16)),
    ],
)
def test_the_encoder_cannot_be_called_from_its_own_sink(inside):
    holder, reached = [], []

    def sink(datagram):
        if not reached:
            reached.append(datagram)
            inside(holder[0])
        reached.append(datagram)

    with wyvelle.Encoder(k=2, m=1, sink=sink) as encoder:
        holder.append(encoder)
        with pytest.raises(wyvelle.WyvelleError, match="own sink"):
            encoder.send(bytes(3000))
        assert not encoder.closed
        del reached[:]
        reached.append(None)  # no more calls from the sink: the encoder serves again
        encoder.send(bytes(3000))
        encoder.flush()
        assert len(reached) > 3


def test_a_clock_that_raises_or_calls_the_library():
    def broken():
        raise ZeroDivisionError

    with wyvelle.Encoder(clock=broken) as encoder:
        with pytest.raises(ZeroDivisionError):
            encoder.send(b"x")
    with wyvelle.Decoder() as other:

        def calls_the_library():
            other.stats()
            return 0

        with pytest.raises(wyvelle.WyvelleError, match="clock"):
            with wyvelle.Encoder(clock=calls_the_library) as encoder:
                encoder.send(b"x", flag=1)
        assert other.stats().datagrams == 0


def test_garbage_never_becomes_a_frame(rng):
    with wyvelle.Decoder() as decoder:
        for _ in range(2000):
            datagram = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 5, 9, 521, 1037])))
            assert decoder.receive(datagram) == []
        assert decoder.stats().frames_delivered == 0


def test_objects_dropped_without_close():
    for _ in range(200):
        encoder = wyvelle.Encoder(sink=lambda d: None)
        encoder.send(bytes(2000))
        decoder = wyvelle.Decoder(clock=lambda: 0)
        decoder.receive(b"junk")
        del encoder, decoder
    gc.collect()


def test_threads_sharing_one_decoder():
    with wyvelle.Encoder(k=8, m=2) as encoder:
        frames = [bytes([i % 256]) * (500 + i) for i in range(300)]
        datagrams = [d for f in frames for d in encoder.send(f)] + encoder.flush()
    got = []
    with wyvelle.Decoder() as decoder:

        def feed():
            for d in datagrams:
                got.extend(decoder.receive(d))

        def watch():
            for _ in range(500):
                decoder.stats()
                got.extend(decoder.frames())

        threads = [threading.Thread(target=feed), threading.Thread(target=watch)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got.extend(decoder.frames())
    assert sorted(f.number for f in got) == list(range(1, 301))
    assert all(bytes(f) == frames[f.number - 1] for f in got)


def test_random_calls_raise_only_what_they_should(rng):
    """A long random mix of good and bad calls, replays, truncated and stray datagrams: every call
    returns or raises TypeError, ValueError or WyvelleError, and every frame is one that was sent."""
    sent = set()
    seen, delivered = [], []
    expected = (TypeError, ValueError, wyvelle.WyvelleError)
    with wyvelle.Encoder(k=4, m=2, large_frames=True) as encoder, wyvelle.Decoder(
        large_frames=True
    ) as decoder:

        def send():
            frame = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 300, 2000, 9000])))
            if frame:
                sent.add(frame)
            return encoder.send(frame, flag=rng.choice([0, 1]))

        actions = [
            send,
            send,
            lambda: encoder.send(rng.choice(["text", 7, None, object()])),
            lambda: encoder.flush(),
            lambda: encoder.poll(now_ms=rng.choice([0, 5, 1 << 31, -1, 1 << 32]))[0],
            lambda: encoder.configure(rng.randint(0, 33), rng.randint(0, 33)),
            lambda: setattr(encoder, "latency_ms", rng.choice([0, 3, -2, 1 << 33])),
            lambda: setattr(decoder, "latency_ms", rng.choice([0, 7, -1])),
            lambda: decoder.receive(bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))),
            lambda: decoder.poll(now_ms=rng.randint(0, 100))[0],
            lambda: seen and decoder.receive(rng.choice(seen)),  # a replay
            lambda: seen and decoder.receive(rng.choice(seen)[: rng.randint(0, 1036)]),
            lambda: decoder.reset() if rng.random() < 0.1 else decoder.stats(),
            lambda: encoder.stats(),
        ]
        for _ in range(3000):
            try:
                result = rng.choice(actions)()
            except expected:
                continue
            for item in result if isinstance(result, list) else []:
                if isinstance(item, wyvelle.Frame):
                    assert bytes(item) in sent, "a frame that was never sent"
                    delivered.append(item)
                else:
                    seen.append(item)
                    for frame in decoder.receive(item):
                        delivered.append(frame)
                        assert bytes(frame) in sent, "a frame that was never sent"
        assert len(delivered) > 50, "the mix delivered almost nothing: it tests too little"
