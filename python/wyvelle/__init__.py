"""Packet-level forward error correction for a one-way stream of frames over a lossy link.

    with wyvelle.Encoder(k=8, m=4) as encoder, wyvelle.Decoder() as decoder:
        for datagram in encoder.send(b"a frame"):
            for frame in decoder.receive(datagram):
                print(frame.number, bytes(frame))

A thin layer over libwyvelle's C functions (ctypes): bytes in, bytes out, every object a context
manager, misuse raised as exceptions (TypeError, ValueError, WyvelleError).
"""

from ._common import WyvelleError
from ._decoder import Decoder, DecoderStats, Frame
from ._encoder import Encoder, EncoderStats
from ._native import WYVELLE_LARGE_FRAME_MAX as LARGE_FRAME_MAX
from ._native import lib as _lib

__all__ = [
    "Decoder",
    "DecoderStats",
    "Encoder",
    "EncoderStats",
    "Frame",
    "LARGE_FRAME_MAX",
    "WyvelleError",
    "library_path",
    "now_ms",
]


def now_ms() -> int:
    """The library's millisecond clock (the monotonic clock), the one objects read by default."""
    return _lib.FecGetTickCount()


def library_path() -> str:
    """The libwyvelle this module loaded."""
    return _lib.path
