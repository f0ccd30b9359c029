"""The C functions of libwyvelle, declared for ctypes exactly as <wyvelle/wyvelle.h> declares them.

Every call from Python goes through this table, so a function the library gains is bound by adding
its line to PROTOTYPES (and the header test checks that line against the header). The structs
mirror the header's field by field; each starts with its size, so a longer struct in a newer
library is still filled correctly as far as this one knows.
"""

import ctypes
import os

_u8 = ctypes.c_ubyte
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_u16 = ctypes.c_uint16
_handle = ctypes.c_void_p

# Datagrams and frames handed to the library are read during the call only: a bytes object passes
# as it is. What the library hands back is an address, copied out at once with string_at.
_in_bytes = ctypes.c_char_p
_out_bytes = ctypes.c_void_p
_frame_buffer = ctypes.POINTER(_u8)

SinkFunction = ctypes.CFUNCTYPE(_i32, ctypes.c_void_p, ctypes.c_void_p, _i32)
ClockFunction = ctypes.CFUNCTYPE(_u32, ctypes.c_void_p)


class FecEncoderStats(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("dwReserved", _u32),
        ("qwFramesTaken", ctypes.c_uint64),
        ("qwFramesRefused", ctypes.c_uint64),
        ("qwDatagrams", ctypes.c_uint64),
        ("qwBytes", ctypes.c_uint64),
        ("qwDataPackets", ctypes.c_uint64),
        ("qwParityPackets", ctypes.c_uint64),
        ("qwFillerUnits", ctypes.c_uint64),
        ("qwShortBlocks", ctypes.c_uint64),
        ("qwFlushes", ctypes.c_uint64),
        ("qwLargeFrames", ctypes.c_uint64),
        ("qwTrailerBytes", ctypes.c_uint64),
        ("qwStreamHeaderBytes", ctypes.c_uint64),
        ("qwPaddingLeftOut", ctypes.c_uint64),
        ("qwParityLeftHome", ctypes.c_uint64),
    ]


class FecDecoderStats(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("dwReserved", _u32),
        ("qwDatagrams", ctypes.c_uint64),
        ("qwBytes", ctypes.c_uint64),
        ("qwPacketsAccepted", ctypes.c_uint64),
        ("qwPacketsLate", ctypes.c_uint64),
        ("qwPacketsDuplicated", ctypes.c_uint64),
        ("qwPacketsRefused", ctypes.c_uint64),
        ("qwPacketsRebuilt", ctypes.c_uint64),
        ("qwPacketsGivenUp", ctypes.c_uint64),
        ("qwFramesDelivered", ctypes.c_uint64),
        ("qwFramesDropped", ctypes.c_uint64),
        ("qwFramesDamaged", ctypes.c_uint64),
        ("qwQueueOverflows", ctypes.c_uint64),
        ("qwEngineRestarts", ctypes.c_uint64),
        ("qwStreamRestarts", ctypes.c_uint64),
        ("qwGapsTimedOut", ctypes.c_uint64),
        ("qwLargeFramesDropped", ctypes.c_uint64),
        ("qwTrailerMissing", ctypes.c_uint64),
        ("qwTrailerBad", ctypes.c_uint64),
        ("qwStreamDatagrams", ctypes.c_uint64),
        ("qwStreamLost", ctypes.c_uint64),
        ("qwStreamReplays", ctypes.c_uint64),
        ("qwStreamStrays", ctypes.c_uint64),
        ("qwBursts1", ctypes.c_uint64),
        ("qwBursts2", ctypes.c_uint64),
        ("qwBursts3To4", ctypes.c_uint64),
        ("qwBursts5To8", ctypes.c_uint64),
        ("qwBursts9To16", ctypes.c_uint64),
        ("qwBursts17To32", ctypes.c_uint64),
        ("qwBursts33To64", ctypes.c_uint64),
        ("qwBursts65Up", ctypes.c_uint64),
        ("qwBlocksNearFailure", ctypes.c_uint64),
        ("qwPacketsPadded", ctypes.c_uint64),
    ]


class FecFrameInfo(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("nFrameLen", _i32),
        ("dwTimestamp", _u32),
        ("dwFrameNo", _u32),
        ("dwLostBefore", _u32),
        ("nFrameFlag", _i32),
        ("dwFlags", _u32),
    ]


class FecLinkReport(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("dwIntervalMs", _u32),
        ("qwDatagrams", ctypes.c_uint64),
        ("qwLost", ctypes.c_uint64),
        ("qwBursts1", ctypes.c_uint64),
        ("qwBursts2", ctypes.c_uint64),
        ("qwBursts3To4", ctypes.c_uint64),
        ("qwBursts5To8", ctypes.c_uint64),
        ("qwBursts9To16", ctypes.c_uint64),
        ("qwBursts17To32", ctypes.c_uint64),
        ("qwBursts33To64", ctypes.c_uint64),
        ("qwBursts65Up", ctypes.c_uint64),
        ("qwBlocksNearFailure", ctypes.c_uint64),
        ("qwPacketsRebuilt", ctypes.c_uint64),
        ("qwPacketsGivenUp", ctypes.c_uint64),
        ("qwFramesDelivered", ctypes.c_uint64),
        ("qwFramesDropped", ctypes.c_uint64),
    ]


class FecLinkModel(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("dwReserved", _u32),
        ("dP", ctypes.c_double),
        ("dR", ctypes.c_double),
        ("dBadLoss", ctypes.c_double),
        ("dGoodLoss", ctypes.c_double),
    ]


class FecLossPrediction(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("dwReserved", _u32),
        ("dLinkLoss", ctypes.c_double),
        ("dBlockFailure", ctypes.c_double),
        ("dPacketLoss", ctypes.c_double),
        ("dFrameLoss", ctypes.c_double),
    ]


class FecCodeLimits(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("dwLatencyMs", _u32),
        ("dTarget", ctypes.c_double),
        ("dMaxOverhead", ctypes.c_double),
        ("dBaseOverhead", ctypes.c_double),
        ("dUnitsPerFrame", ctypes.c_double),
        ("dPacketsPerSecond", ctypes.c_double),
        ("nMaxDataNum", _i32),
        ("nMaxDepth", _i32),
    ]


class FecCodeChoice(ctypes.Structure):
    _fields_ = [
        ("dwSize", _u32),
        ("nMeetsTarget", _i32),
        ("nDataNum", _i32),
        ("nParityNum", _i32),
        ("nDepth", _i32),
        ("nReserved", _i32),
        ("dP", ctypes.c_double),
        ("dR", ctypes.c_double),
        ("dFrameLoss", ctypes.c_double),
        ("dPacketLoss", ctypes.c_double),
        ("dOverhead", ctypes.c_double),
    ]


# Constants of the header.
WYVELLE_ENC_SHORT_BLOCKS = 1
WYVELLE_ENC_FRAME_MARKS = 2
WYVELLE_ENC_LARGE_FRAMES = 3
WYVELLE_ENC_TRAILER = 4
WYVELLE_ENC_STREAM_HEADER = 5
WYVELLE_ENC_ORIGINAL_DECODERS = 10
WYVELLE_ENC_ALL_PARITY = 15
WYVELLE_ENC_TRIM_PACKETS = 16
WYVELLE_DEC_SHORT_BLOCKS = 1
WYVELLE_DEC_LARGE_FRAMES = 3
WYVELLE_DEC_TRAILER = 4
WYVELLE_DEC_STREAM_HEADER = 5
WYVELLE_DEC_LARGE_FRAME_LIMIT = 6
WYVELLE_DEC_TRIM_PACKETS = 16
WYVELLE_STREAM_HEADER = 16
WYVELLE_KEY_SIZE = 16
WYVELLE_CRC_TRAILER = 4
WYVELLE_MAC_TRAILER = 8
WYVELLE_LARGE_FRAME_MAX = 16 * 1024 * 1024
WYVELLE_FRAME_NEW_STREAM = 0x1
WYVELLE_FRAME_LARGE = 0x2

# name: (result type, argument types)
PROTOTYPES = {
    "FecGetTickCount": (_u32, ()),
    "CreateFecEncoder": (_handle, ()),
    "DestroyFecEncoder": (None, (_handle,)),
    "FecEncoderSetSinkFunction": (None, (_handle, SinkFunction, ctypes.c_void_p)),
    "FecEncoderSetStreamTag": (None, (_handle, _u16)),
    "FecEncoderInit": (None, (_handle, _i32, _i32, _i32)),
    "FecEncoderSendFrame": (None, (_handle, _frame_buffer, _i32, _i32)),
    "FecEncoderClose": (None, (_handle,)),
    "FecEncoderSetClock": (None, (_handle, ClockFunction, ctypes.c_void_p)),
    "FecEncoderSetLatency": (None, (_handle, _u32)),
    "FecEncoderFlush": (None, (_handle,)),
    "FecEncoderPoll": (_i32, (_handle, _u32)),
    "FecEncoderGetStats": (_i32, (_handle, ctypes.POINTER(FecEncoderStats))),
    "FecEncoderSetOption": (_i32, (_handle, _i32, _i32)),
    "FecEncoderSetKey": (_i32, (_handle, _in_bytes, _u32)),
    "CreateFecDecoder": (_handle, ()),
    "DestroyFecDecoder": (None, (_handle,)),
    "FecDecoderInit": (_i32, (_handle,)),
    "FecDecoderClose": (None, (_handle,)),
    "FecDecoderReceive": (None, (_handle, _in_bytes, _u32)),
    "FecDecoderGetFrame": (_out_bytes, (_handle, ctypes.POINTER(_i32), ctypes.POINTER(_u32))),
    "FecDecoderGetFrameInfo": (_out_bytes, (_handle, ctypes.POINTER(FecFrameInfo))),
    "FecDecoderSetClock": (None, (_handle, ClockFunction, ctypes.c_void_p)),
    "FecDecoderSetLatency": (None, (_handle, _u32)),
    "FecDecoderPoll": (_i32, (_handle, _u32)),
    "FecDecoderGetStats": (_i32, (_handle, ctypes.POINTER(FecDecoderStats))),
    "FecDecoderSetOption": (_i32, (_handle, _i32, _i32)),
    "FecDecoderSetKey": (_i32, (_handle, _in_bytes, _u32)),
    "FecDecoderGetReport": (_i32, (_handle, ctypes.POINTER(FecLinkReport))),
    "FecFitLinkModel": (_i32, (ctypes.POINTER(FecLinkReport), ctypes.POINTER(FecLinkModel))),
    "FecPredictLoss": (
        _i32,
        (ctypes.POINTER(FecLinkModel), _i32, _i32, _i32, ctypes.c_double, ctypes.POINTER(FecLossPrediction)),
    ),
    "FecChooseCode": (
        _i32,
        (ctypes.POINTER(FecLinkReport), ctypes.POINTER(FecCodeLimits), ctypes.POINTER(FecCodeChoice)),
    ),
}

SONAME = "libwyvelle.so.0"


def library_path():
    """Where the library is taken from: WYVELLE_LIBRARY if set, else the copy built into this
    package, else the system's (the libwyvelle0 package)."""
    explicit = os.environ.get("WYVELLE_LIBRARY")
    if explicit:
        return explicit
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    if os.path.exists(bundled):
        return bundled
    return SONAME


class _Library:
    def __init__(self, path):
        try:
            dll = ctypes.CDLL(path)
        except OSError as error:
            raise ImportError(
                f"wyvelle: cannot load {path} ({error}); install the package with pip from the "
                "source tree, install libwyvelle0, or set WYVELLE_LIBRARY"
            ) from error
        self.path = path
        for name, (result, arguments) in PROTOTYPES.items():
            function = getattr(dll, name)
            function.restype = result
            function.argtypes = arguments
            setattr(self, name, function)


lib = _Library(library_path())
