"""The statistics seen from Python agree with what crossed the Python layer."""

import dataclasses

import wyvelle
from conftest import make_frames


def test_counters_match_the_traffic(rng):
    sent = make_frames(rng, 100, high=2500)
    now = [0]
    with wyvelle.Encoder(k=8, m=4) as encoder, wyvelle.Decoder(
        latency_ms=50, clock=lambda: now[0]
    ) as decoder:
        datagrams = [d for frame in sent for d in encoder.send(frame)] + encoder.flush()
        kept = [d for i, d in enumerate(datagrams) if i % 7 != 2]
        delivered = [f for d in kept for f in decoder.receive(d)]
        now[0] = 1000  # the last block may wait for the bound: see test_stream.stream
        delivered += decoder.poll()[0]

        es = encoder.stats()
        assert es.frames_taken == len(sent) and es.frames_refused == 0
        assert es.datagrams == len(datagrams)
        assert es.bytes == sum(len(d) for d in datagrams)
        assert es.parity_packets > 0 and es.data_packets > 0
        assert es.flushes == 1

        ds = decoder.stats()
        assert ds.datagrams == len(kept)
        assert ds.bytes == sum(len(d) for d in kept)
        assert ds.packets_rebuilt > 0, "every seventh datagram lost: parity rebuilt them"
        assert ds.frames_delivered == len(delivered) == len(sent)
        assert ds.frames_dropped == 0 and ds.packets_refused == 0


def test_strays_copies_and_refusals_are_counted(rng):
    with wyvelle.Encoder(k=4, m=2) as encoder, wyvelle.Decoder() as decoder:
        datagrams = encoder.send(b"a" * 2000) + encoder.flush()
        for d in datagrams:
            decoder.receive(d)
            decoder.receive(d)
        assert decoder.receive(b"\x00\x01") == []
        ds = decoder.stats()
        assert ds.packets_duplicated + ds.packets_late >= len(datagrams)
        assert ds.packets_refused == 1
        try:
            encoder.send(b"z" * 70_000)
        except wyvelle.WyvelleError:
            pass
        assert encoder.stats().frames_refused == 1


def test_stats_are_plain_frozen_values():
    with wyvelle.Encoder() as encoder, wyvelle.Decoder() as decoder:
        for stats in (encoder.stats(), decoder.stats()):
            values = dataclasses.asdict(stats)
            assert values and all(isinstance(v, int) and v == 0 for v in values.values())
            try:
                stats.datagrams = 5
            except dataclasses.FrozenInstanceError:
                pass
            else:
                raise AssertionError("statistics can be changed")
