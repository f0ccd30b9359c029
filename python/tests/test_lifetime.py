"""Closing an object is safe from anywhere: from inside its own sink, or from another thread while
a call into it runs. The object takes no new call from then on, and the library object goes when
the last call into it returns; the AddressSanitizer run of this suite checks that nothing touches
it after that."""

import threading

import pytest

import wyvelle

CLOSES = [lambda o: o.close(), lambda o: o.__del__()]
CLOSE_IDS = ["close", "__del__"]


@pytest.mark.parametrize("close", CLOSES, ids=CLOSE_IDS)
def test_an_encoder_closed_from_its_own_sink(close):
    holder, seen = [], []

    def sink(datagram):
        seen.append(datagram)
        if len(seen) == 1:
            close(holder[0])

    encoder = wyvelle.Encoder(k=2, m=1, sink=sink)
    holder.append(encoder)
    encoder.send(bytes(5000))  # many datagrams: the close comes at the first of them
    assert encoder.closed
    assert len(seen) == 1, "datagrams reached the sink after it closed the encoder"
    with pytest.raises(wyvelle.WyvelleError, match="closed"):
        encoder.send(b"more")
    encoder.close()
    del holder[:]


@pytest.mark.parametrize("close", CLOSES, ids=CLOSE_IDS)
def test_a_decoder_closed_by_another_thread_while_it_receives(close):
    with wyvelle.Encoder(k=4, m=2) as encoder:
        datagrams = encoder.send(bytes(3000)) + encoder.flush()
    inside, release = threading.Event(), threading.Event()

    def clock():
        # The decoder reads its clock inside receive: the call waits here, holding the object.
        if not release.is_set():
            inside.set()
            release.wait(10)
        return 0

    decoder = wyvelle.Decoder(latency_ms=20, clock=clock)
    results = []

    def receive():
        try:
            results.append(decoder.receive(datagrams[0]))
        except Exception as error:  # noqa: BLE001 - the test reports whatever came
            results.append(error)

    thread = threading.Thread(target=receive)
    thread.start()
    assert inside.wait(10), "the receive never reached the clock"
    close(decoder)  # returns at once: the running call still holds the object
    assert decoder.closed
    with pytest.raises(wyvelle.WyvelleError, match="closed"):
        decoder.stats()
    release.set()
    thread.join(10)
    assert not thread.is_alive()
    assert results and isinstance(results[0], list), results
    with pytest.raises(wyvelle.WyvelleError, match="closed"):
        decoder.receive(datagrams[1])


def test_calls_waiting_behind_a_running_one_see_the_close():
    inside, release = threading.Event(), threading.Event()

    def sink(datagram):
        inside.set()
        release.wait(10)

    encoder = wyvelle.Encoder(k=1, m=1, sink=sink)
    outcomes = []

    def call(work):
        try:
            work()
            outcomes.append("done")
        except wyvelle.WyvelleError as error:
            outcomes.append(str(error))

    first = threading.Thread(target=call, args=(lambda: encoder.send(bytes(3000)),))
    first.start()
    assert inside.wait(10)
    second = threading.Thread(target=call, args=(lambda: encoder.send(bytes(3000)),))
    second.start()
    encoder.close()
    release.set()
    first.join(10)
    second.join(10)
    assert sorted(outcomes) == ["done", "the encoder is closed"], outcomes
    assert encoder.closed


def test_many_threads_closing_one_object_destroy_it_once():
    for _ in range(20):
        decoder = wyvelle.Decoder()
        start = threading.Barrier(8)

        def race():
            start.wait()
            for _ in range(50):
                try:
                    decoder.stats()
                except wyvelle.WyvelleError:
                    break
            decoder.close()

        threads = [threading.Thread(target=race) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert decoder.closed
