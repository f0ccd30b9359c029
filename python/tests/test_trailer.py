"""The datagram trailer from Python: a CRC (trailer=True) or a MAC under a shared key (key=...), as
keyword arguments of Encoder and Decoder, with and without the stream header, and the same against
the wyvelle command's decode and encode, each way."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import wyvelle

KEY = bytes(range(16))
OTHER = bytes(range(16, 32))


def stream(encoder, count=120):
    frames = [bytes([n]) * (200 + 37 * n) for n in range(count)]
    datagrams = [d for f in frames for d in encoder.send(f)] + encoder.flush()
    return frames, datagrams


@pytest.mark.parametrize(
    "sender,receiver,delivered",
    [
        (dict(key=KEY), dict(key=KEY), True),
        (dict(trailer=True), dict(trailer=True), True),
        (dict(key=KEY), dict(), True),  # a decoder without the option ignores the trailer
        (dict(key=KEY), dict(key=OTHER), False),
        (dict(), dict(key=KEY), False),
        (dict(), dict(trailer=True), False),
        (dict(key=KEY, stream_header=True), dict(key=KEY, stream_header=True), True),
        (dict(key=KEY), dict(key=KEY, stream_header=True), False),
    ],
    ids=["same key", "both crc", "decoder without", "other key", "no mac", "no crc",
         "key and header", "no header"],
)
def test_keys_and_trailers_as_keywords(sender, receiver, delivered):
    with wyvelle.Encoder(k=8, m=4, **sender) as encoder, wyvelle.Decoder(**receiver) as decoder:
        frames, datagrams = stream(encoder)
        got = [f for d in datagrams for f in decoder.receive(d)] + decoder.frames()
        stats = decoder.stats()
        added = encoder.stats().trailer_bytes
    if delivered:
        assert [bytes(f) for f in got] == frames
        assert stats.trailer_bad == stats.trailer_missing == 0
    else:
        assert got == []
        refused = stats.trailer_bad + stats.trailer_missing + stats.stream_strays
        assert refused == len(datagrams)
    assert (added > 0) == bool(sender)


def test_keys_are_sixteen_bytes():
    for bad, error in ((b"short", ValueError), (bytes(17), ValueError), ("x" * 16, TypeError)):
        with pytest.raises(error):
            wyvelle.Encoder(key=bad)
        with pytest.raises(error):
            wyvelle.Decoder(key=bad)
    with wyvelle.Encoder(key=bytearray(KEY)) as encoder:
        with pytest.raises(ValueError):
            encoder.set_key(b"x")


def test_a_key_rotates_without_a_gap():
    with wyvelle.Encoder(k=4, m=2, key=KEY) as encoder, wyvelle.Decoder(key=KEY) as decoder:
        first, datagrams = stream(encoder, 30)
        got = [f for d in datagrams for f in decoder.receive(d)]
        decoder.set_key(OTHER)  # the decoder first: it takes the old key until the new one comes
        late, datagrams = stream(encoder, 10)
        got += [f for d in datagrams for f in decoder.receive(d)]
        encoder.set_key(OTHER)
        second, datagrams = stream(encoder, 30)
        got += [f for d in datagrams for f in decoder.receive(d)] + decoder.frames()
        assert [bytes(f) for f in got] == first + late + second
        assert decoder.stats().trailer_bad == 0


# --- against the wyvelle command ---------------------------------------------------------------


def tool():
    path = os.environ.get("WYVELLE_TOOL") or shutil.which("wyvelle")
    if not path:
        pytest.skip("no wyvelle command: set WYVELLE_TOOL (the test stage does)")
    return path


def tool_environment():
    # The command is not built with the sanitizer a test run may preload into Python.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    return s


def collect(s, idle_s):
    """Every datagram that reaches s until none has for idle_s, read in a thread of its own so
    that none waits long in the socket's buffer."""
    got = []

    def read():
        s.settimeout(idle_s)
        try:
            while True:
                got.append(s.recv(70000))
        except socket.timeout:
            pass

    thread = threading.Thread(target=read)
    thread.start()
    return got, thread


def start_proxy(command, tmp_path, to_port, options):
    port_file = tmp_path / f"{command}.port"
    args = [tool(), command, "--listen", "127.0.0.1:0", "--to", f"127.0.0.1:{to_port}",
            "--port-file", str(port_file)] + options
    process = subprocess.Popen(args, stderr=subprocess.PIPE, env=tool_environment())
    deadline = time.monotonic() + 20
    while not port_file.exists() or not port_file.read_text().strip():
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            raise AssertionError(f"{command} did not start: {process.stderr.read().decode()}")
        time.sleep(0.01)
    return process, int(port_file.read_text())


def stop(process):
    process.terminate()
    _, err = process.communicate(timeout=20)
    assert process.returncode == 0, err.decode()


def key_options(tmp_path, trailer, header):
    """The command's options and the Python keywords for the same trailer and stream header (with
    the stream header the command also cuts packets short, and reads them so)."""
    keywords = dict(stream_header=header, trim_packets=header)
    options = [] if header else ["--no-stream-header"]
    if trailer == "mac":
        key_file = tmp_path / "key"
        key_file.write_text(KEY.hex() + "\n")
        key_file.chmod(0o600)
        return options + ["--key-file", str(key_file)], dict(keywords, key=KEY)
    return options + ["--trailer", "crc"], dict(keywords, trailer=True)


# The command's stream header is on unless --no-stream-header turns it off.
ENDS = pytest.mark.parametrize(
    "trailer,header",
    [("mac", True), ("crc", True), ("mac", False), ("crc", False)],
    ids=["mac, stream header", "crc, stream header", "mac", "crc"],
)


@ENDS
def test_python_encoder_to_wyvelle_decode(tmp_path, trailer, header):
    options, keywords = key_options(tmp_path, trailer, header)
    app = udp_socket()
    decode, port = start_proxy("decode", tmp_path, app.getsockname()[1],
                               options + ["--latency-ms", "500"])
    try:
        link = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with wyvelle.Encoder(k=8, m=4, **keywords) as encoder:
            frames, datagrams = stream(encoder, 60)
        for n, d in enumerate(datagrams):
            link.sendto(d, ("127.0.0.1", port))
            if n % 32 == 31:
                time.sleep(0.002)
        got = [app.recv(70000) for _ in frames]
        assert got == frames
    finally:
        stop(decode)


@ENDS
def test_wyvelle_encode_to_python_decoder(tmp_path, trailer, header):
    options, keywords = key_options(tmp_path, trailer, header)
    link = udp_socket()
    encode, port = start_proxy("encode", tmp_path, link.getsockname()[1], options)
    try:
        app = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        frames = [bytes([n]) * (100 + 53 * n) for n in range(60)]
        datagrams, reader = collect(link, 2)
        for f in frames:
            app.sendto(f, ("127.0.0.1", port))
            time.sleep(0.001)
        reader.join(60)
        with wyvelle.Decoder(**keywords) as decoder:
            got = [f for d in datagrams for f in decoder.receive(d)]
            assert decoder.stats().trailer_bad == decoder.stats().trailer_missing == 0
        assert [bytes(f) for f in got] == frames
    finally:
        stop(encode)
