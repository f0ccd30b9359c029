"""The sending half: frames in, datagrams out."""

from __future__ import annotations

import ctypes
import weakref
from typing import Callable, List, Optional, Tuple

from . import _native as native
from ._common import (
    Handle,
    WyvelleError,
    byte_view,
    check_callable,
    check_int,
    check_key,
    set_options,
    stats_type,
)
from ._native import lib

# The encoder writes a 6-byte piece header in front of each piece, the first one in front of the
# frame: every frame is copied behind this much room of our own.
_HEADROOM = 6

EncoderStats, _read_stats = stats_type(
    "EncoderStats",
    native.FecEncoderStats,
    "The encoder's counters since it was made (frames, datagrams, packets, flushes, ...).",
)


# The keyword arguments that switch an option of the library on or off, and the option each sets:
# an option the library gains is one more line here and one more keyword of Encoder.
_OPTIONS = {
    "short_blocks": native.WYVELLE_ENC_SHORT_BLOCKS,
    "frame_marks": native.WYVELLE_ENC_FRAME_MARKS,
    "large_frames": native.WYVELLE_ENC_LARGE_FRAMES,
    "trailer": native.WYVELLE_ENC_TRAILER,
    "stream_header": native.WYVELLE_ENC_STREAM_HEADER,
    "original_decoders": native.WYVELLE_ENC_ORIGINAL_DECODERS,
    "all_parity": native.WYVELLE_ENC_ALL_PARITY,
    "trim_packets": native.WYVELLE_ENC_TRIM_PACKETS,
}


def _check_shape(k, m, packet_size):
    check_int(k, "k", 1, 32)
    check_int(m, "m", 1, 32)
    check_int(packet_size, "packet_size", 1, 512)


class Encoder(Handle):
    """Cuts frames into datagrams with k data and m parity packets per block.

    trailer=True ends every datagram with a CRC-32C that a decoder with trailer=True checks;
    key (16 bytes) puts a SipHash-2-4 MAC there instead, which a decoder with the same key
    checks, so that forged datagrams are refused too. Both ends must agree.

    original_decoders=True (the default) shapes the parity so that a decoder without this
    library's extensions never hands out a frame twice or out of order; False sends every parity
    packet, for receivers that all run this library. A block closed early by the latency bound
    or a flush gets parity in proportion to the data it holds; all_parity=True sends all m.
    trim_packets=True (with stream_header=True, and a decoder with trim_packets=True) sends each
    packet only as far as it holds anything but zeros.

    Every call that can send returns the datagrams it made, in order, as bytes; with a sink
    (a callable taking one bytes argument) they go to the sink instead, as they are made, and the
    calls return empty lists. If the sink raises, the call re-raises it once it returns, and the
    rest of that call's datagrams are dropped, as a failed network would drop them.
    """

    _kind = "encoder"

    def __init__(
        self,
        k: int = 8,
        m: int = 4,
        packet_size: int = 512,
        *,
        sink: Optional[Callable[[bytes], object]] = None,
        latency_ms: int = 0,
        stream_tag: int = 0,
        clock: Optional[Callable[[], int]] = None,
        key: Optional[bytes] = None,
        short_blocks: bool = True,
        frame_marks: bool = False,
        large_frames: bool = False,
        trailer: bool = False,
        stream_header: bool = False,
        original_decoders: bool = True,
        all_parity: bool = False,
        trim_packets: bool = False,
    ) -> None:
        options = {name: value for name, value in locals().items() if name in _OPTIONS}
        _check_shape(k, m, packet_size)
        check_int(stream_tag, "stream_tag", 0, 0xFFFF)
        key = check_key(key)
        self._sink = check_callable(sink, "sink")
        self._outbox = []
        super().__init__(lib.CreateFecEncoder(), lib.DestroyFecEncoder, lib.FecEncoderSetClock, clock)
        self._sink_function = native.SinkFunction(_sink_trampoline(weakref.ref(self)))
        self._large_frames = bool(large_frames)
        with self._call() as handle:
            lib.FecEncoderSetSinkFunction(handle, self._sink_function, None)
            set_options(handle, lib.FecEncoderSetOption, _OPTIONS, options)
            lib.FecEncoderSetStreamTag(handle, stream_tag)
            if key is not None:
                lib.FecEncoderSetKey(handle, key, len(key))
            lib.FecEncoderInit(handle, k, m, packet_size)
        self._shape = (k, m, packet_size)
        self.latency_ms = latency_ms

    @property
    def k(self) -> int:
        return self._shape[0]

    @property
    def m(self) -> int:
        return self._shape[1]

    @property
    def packet_size(self) -> int:
        return self._shape[2]

    @property
    def latency_ms(self) -> int:
        """The latency bound in ms: nothing waits in the encoder longer (0: no bound). The
        library keeps no timer: call poll() while frames pause."""
        return self._latency_ms

    @latency_ms.setter
    def latency_ms(self, value: int) -> None:
        check_int(value, "latency_ms", 0, 0xFFFFFFFF)
        with self._call() as handle:
            lib.FecEncoderSetLatency(handle, value)
        self._latency_ms = value

    def set_key(self, key: Optional[bytes]) -> None:
        """Puts the MAC trailer under this 16-byte key on every datagram from now on (None: no
        MAC, the trailer option decides). To rotate keys, give the decoder the new one first."""
        key = check_key(key)
        with self._call() as handle:
            if not lib.FecEncoderSetKey(handle, key, len(key) if key else native.WYVELLE_KEY_SIZE):
                raise WyvelleError("the library refused the key")

    def _take(self):
        out, self._outbox = self._outbox, []
        return out

    def send(self, frame: bytes, flag: int = 0) -> List[bytes]:
        """Sends one frame (any bytes-like object, which is not changed). Bit 0 of flag travels
        with it; a nonzero flag first sends the tail of the frame before. A frame the encoder
        cannot carry raises WyvelleError and uses up its frame number, as the library does.
        Larger frames need large_frames=True (up to 16 MiB)."""
        view = byte_view(frame, "frame")
        check_int(flag, "flag", -(2**31), 2**31 - 1)
        limit = native.WYVELLE_LARGE_FRAME_MAX
        if view.nbytes > limit:
            raise ValueError(f"a frame of {view.nbytes} bytes is larger than any encoder takes ({limit})")
        buffer = bytearray(_HEADROOM + view.nbytes)
        buffer[_HEADROOM:] = view
        data = (ctypes.c_ubyte * view.nbytes).from_buffer(buffer, _HEADROOM)
        with self._call() as handle:
            refused = _read_stats(handle, lib.FecEncoderGetStats).frames_refused
            lib.FecEncoderSendFrame(handle, data, view.nbytes, flag)
            if _read_stats(handle, lib.FecEncoderGetStats).frames_refused != refused:
                hint = "" if self._large_frames else "; large_frames=True carries it"
                raise WyvelleError(f"the encoder refused a frame of {view.nbytes} bytes{hint}")
        return self._take()

    def flush(self) -> List[bytes]:
        """Sends everything held: the open unit, the open block closed early, all parity due."""
        with self._call() as handle:
            lib.FecEncoderFlush(handle)
        return self._take()

    def configure(self, k: int, m: int, packet_size: int = 512) -> List[bytes]:
        """Starts the stream afresh with another shape, after sending what the old one held."""
        _check_shape(k, m, packet_size)
        with self._call() as handle:
            lib.FecEncoderInit(handle, k, m, packet_size)
        self._shape = (k, m, packet_size)
        return self._take()

    def poll(self, now_ms: Optional[int] = None) -> Tuple[List[bytes], Optional[int]]:
        """Drives the latency bound: flushes if it has passed at now_ms (the encoder's clock, now
        by default). Returns (datagrams, wait): wait is how many ms may pass before the next
        poll, or None when nothing waits for the bound."""
        now = self._now(now_ms)  # a clock of the caller's runs outside the library's lock
        with self._call() as handle:
            wait = lib.FecEncoderPoll(handle, now)
        return self._take(), (None if wait < 0 else wait)

    def stats(self) -> EncoderStats:
        """The counters as an EncoderStats."""
        with self._call() as handle:
            return _read_stats(handle, lib.FecEncoderGetStats)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<wyvelle.Encoder k={self.k} m={self.m} packet_size={self.packet_size} {state}>"

    def _released(self):
        self._sink_function = None
        self._outbox = []


def _sink_trampoline(owner_ref):
    def on_datagram(_context, address, length):
        encoder = owner_ref()
        if encoder is None or encoder._error is not None:
            return 0
        if encoder._closing:  # closed during this call: what is left of it goes nowhere
            return length
        datagram = ctypes.string_at(address, length)  # valid only during this call
        if encoder._sink is None:
            encoder._outbox.append(datagram)
            return length
        try:
            encoder._sink(datagram)
        except BaseException as error:  # raised again by the call that sent it
            encoder._failed(error)
        return length

    return on_datagram
