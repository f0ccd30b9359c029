"""The receiving half: datagrams in, frames out."""

from __future__ import annotations

import ctypes
from typing import Callable, List, Optional, Tuple

from . import _native as native
from ._common import Handle, WyvelleError, byte_view, check_int, check_key, set_options, stats_type
from ._native import lib

# The keyword arguments that switch an option of the library on or off, and the option each sets:
# an option the library gains is one more line here and one more keyword of Decoder.
_OPTIONS = {
    "short_blocks": native.WYVELLE_DEC_SHORT_BLOCKS,
    "large_frames": native.WYVELLE_DEC_LARGE_FRAMES,
    "trailer": native.WYVELLE_DEC_TRAILER,
    "stream_header": native.WYVELLE_DEC_STREAM_HEADER,
    "trim_packets": native.WYVELLE_DEC_TRIM_PACKETS,
}

DecoderStats, _read_stats = stats_type(
    "DecoderStats",
    native.FecDecoderStats,
    "The decoder's counters since it was made (datagrams, packets rebuilt, frames lost, ...).",
)


class Frame(bytes):
    """A delivered frame: its bytes, and what the decoder knows of it.

    timestamp    the sender's millisecond clock when it took the frame's last piece
    number       the frame's number, counted on from the sender's 8-bit one
    lost_before  frames numbered between the previous delivered frame and this one
    flag         bit 0 of the sender's flag, when the sender marks frames (frame_marks=True)
    new_stream   the first frame of a stream (the first one, after a restart or a new k:m)
    large        joined from a run of chunks (large_frames=True on both sides)
    """

    timestamp: int
    number: int
    lost_before: int
    flag: int
    new_stream: bool
    large: bool

    def __new__(cls, data=b"", info=None):
        frame = super().__new__(cls, data)
        if info is None:  # a copy or an unpickled frame: its attributes follow as its state
            return frame
        frame.timestamp = info.dwTimestamp
        frame.number = info.dwFrameNo
        frame.lost_before = info.dwLostBefore
        frame.flag = info.nFrameFlag
        frame.new_stream = bool(info.dwFlags & native.WYVELLE_FRAME_NEW_STREAM)
        frame.large = bool(info.dwFlags & native.WYVELLE_FRAME_LARGE)
        return frame

    def __repr__(self):
        return f"<Frame {self.number}: {len(self)} bytes, timestamp {self.timestamp}>"

    __str__ = __repr__


class Decoder(Handle):
    """Takes datagrams in any order, rebuilds what parity allows and returns whole frames, each at
    most once and in the order sent.

    trailer=True takes only datagrams that end with a good CRC-32C, key (16 bytes) only those
    with the SipHash-2-4 MAC under that key; what fails is dropped and counted (trailer_missing,
    trailer_bad in stats()) as a loss the parity repairs."""

    _kind = "decoder"

    def __init__(
        self,
        *,
        latency_ms: int = 0,
        clock: Optional[Callable[[], int]] = None,
        key: Optional[bytes] = None,
        short_blocks: bool = True,
        large_frames: bool = False,
        trailer: bool = False,
        stream_header: bool = False,
        trim_packets: bool = False,
    ) -> None:
        options = {name: value for name, value in locals().items() if name in _OPTIONS}
        key = check_key(key)
        super().__init__(lib.CreateFecDecoder(), lib.DestroyFecDecoder, lib.FecDecoderSetClock, clock)
        with self._call() as handle:
            set_options(handle, lib.FecDecoderSetOption, _OPTIONS, options)
            if key is not None:
                lib.FecDecoderSetKey(handle, key, len(key))
        self.latency_ms = latency_ms

    def set_key(self, key: Optional[bytes]) -> None:
        """Takes only datagrams with the MAC trailer under this 16-byte key from now on (None: no
        MAC, the trailer option decides). Given a new key, the decoder still takes the old one
        until the new one shows up, so that keys can be rotated without a gap."""
        key = check_key(key)
        with self._call() as handle:
            if not lib.FecDecoderSetKey(handle, key, len(key) if key else native.WYVELLE_KEY_SIZE):
                raise WyvelleError("the library refused the key")

    @property
    def latency_ms(self) -> int:
        """The latency bound in ms: a gap is given up once what waits behind it has waited this
        long (0: no bound, gaps are given up by the stream's progress)."""
        return self._latency_ms

    @latency_ms.setter
    def latency_ms(self, value: int) -> None:
        check_int(value, "latency_ms", 0, 0xFFFFFFFF)
        with self._call() as handle:
            lib.FecDecoderSetLatency(handle, value)
        self._latency_ms = value

    def _drain(self, handle):
        frames = []
        info = native.FecFrameInfo()
        info.dwSize = ctypes.sizeof(info)
        while True:
            address = lib.FecDecoderGetFrameInfo(handle, ctypes.byref(info))
            if not address:
                return frames
            # The bytes stay valid only until the next frame call: copied at once.
            frames.append(Frame(ctypes.string_at(address, info.nFrameLen), info))

    def receive(self, datagram: bytes) -> List[Frame]:
        """Takes one datagram (bytes-like; anything, also garbage, is safe) and returns the frames
        that are ready now."""
        if not isinstance(datagram, bytes):
            datagram = byte_view(datagram, "datagram").tobytes()
        if len(datagram) > 0xFFFFFFFF:
            raise ValueError("a datagram cannot be that large")
        with self._call() as handle:
            lib.FecDecoderReceive(handle, datagram, len(datagram))
            return self._drain(handle)

    def frames(self) -> List[Frame]:
        """The frames that are ready, without a datagram."""
        with self._call() as handle:
            return self._drain(handle)

    def poll(self, now_ms: Optional[int] = None) -> Tuple[List[Frame], Optional[int]]:
        """Drives the latency bound: gives up what has waited past it at now_ms (the decoder's
        clock, now by default). Returns (frames, wait): wait is how many ms may pass before the
        next poll, or None when nothing waits."""
        now = self._now(now_ms)  # a clock of the caller's runs outside the library's lock
        with self._call() as handle:
            wait = lib.FecDecoderPoll(handle, now)
            return self._drain(handle), (None if wait < 0 else wait)

    def reset(self) -> None:
        """Drops everything held and starts a fresh engine (statistics are kept)."""
        with self._call() as handle:
            lib.FecDecoderInit(handle)

    def __repr__(self):
        return f"<wyvelle.Decoder {'closed' if self.closed else 'open'}>"

    def stats(self) -> DecoderStats:
        """The counters as a DecoderStats."""
        with self._call() as handle:
            return _read_stats(handle, lib.FecDecoderGetStats)
