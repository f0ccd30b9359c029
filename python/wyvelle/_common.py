"""What the encoder and the decoder share: the error type, argument checks, the statistics types
and the handle that serialises calls and refuses them once closed."""

import contextlib
import ctypes
import dataclasses
import re
import threading
import weakref

from ._native import WYVELLE_KEY_SIZE as KEY_SIZE
from ._native import ClockFunction, lib


class WyvelleError(RuntimeError):
    """An encoder or decoder was used in a way it cannot serve: after close, from inside its own
    sink or from a clock function, or with a frame the encoder refused."""


# Library callbacks run with the object's lock held inside the library; a clock function must not
# call back into it at all (another object's lock could be held the other way round).
_thread = threading.local()

_UINT32_MAX = 0xFFFFFFFF


def byte_view(data, what):
    """A memoryview of any bytes-like object, refusing str, int and the like."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"{what} must be bytes-like, not {type(data).__name__}") from None
    if view.format != "B" or view.ndim != 1 or not view.contiguous:
        view = memoryview(view.tobytes())
    return view


def check_int(value, what, low, high):
    if not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} must lie in {low}..{high}, not {value}")
    return int(value)


def check_callable(value, what):
    if value is not None and not callable(value):
        raise TypeError(f"{what} must be callable or None")
    return value


def _snake(field):
    # qwFramesTaken -> frames_taken: the Hungarian prefix goes, the words stay.
    words = re.findall(r"[A-Z][a-z0-9]*", field)
    return "_".join(word.lower() for word in words)


def stats_type(name, struct, doc):
    """A frozen dataclass with one int per counter of the C struct, named in snake case."""
    fields = [(_snake(field), int) for field, _ in struct._fields_ if field.startswith("qw")]
    cls = dataclasses.make_dataclass(name, fields, frozen=True)
    cls.__module__ = "wyvelle"
    cls.__doc__ = doc

    def read(handle, get):
        raw = struct()
        raw.dwSize = ctypes.sizeof(struct)
        if not get(handle, ctypes.byref(raw)):
            raise WyvelleError(f"the library filled no {name}")
        return cls(*(getattr(raw, field) for field, _ in struct._fields_ if field.startswith("qw")))

    return cls, read


def check_key(key):
    """A trailer key as the library takes it: 16 bytes, or None for none."""
    if key is None:
        return None
    view = byte_view(key, "key")
    if view.nbytes != KEY_SIZE:
        raise ValueError(f"a key is {KEY_SIZE} bytes, not {view.nbytes}")
    return view.tobytes()


def set_options(handle, set_option, table, values):
    """Sets every option of `table` (keyword: library option) to its keyword's value."""
    for name, option in table.items():
        if not set_option(handle, option, int(bool(values[name]))):
            raise WyvelleError(f"the library refused option {name}")


class Handle:
    """One library object. Calls are serialised by a lock of our own, so that what a call collects
    (datagrams, a callback's exception) belongs to that call alone.

    Closing (close(), __del__, the end of a with block) may come from anywhere: another thread
    while a call runs, or a sink inside one. The object then takes no new call, and the library
    object is destroyed when the last call into it returns, never under a call that still uses
    it."""

    _kind = "object"

    def __init__(self, handle, destroy, set_clock, clock):
        if not handle:
            raise MemoryError(f"the library could not make a {self._kind}")
        self._handle = handle
        self._destroy = destroy
        self._lock = threading.Lock()  # held for one library call
        self._state = threading.Lock()  # guards _calls and _closing; never held across a call
        self._calls = 0  # calls running or waiting for _lock
        self._closing = False
        self._owner = None
        self._error = None
        self._clock = check_callable(clock, "clock")
        self._clock_function = None
        if clock is not None:
            self._clock_function = ClockFunction(_clock_trampoline(weakref.ref(self), clock))
            set_clock(handle, self._clock_function, None)

    @property
    def closed(self):
        return self._closing or self._handle is None

    def _now(self, now_ms):
        if now_ms is not None:
            return check_int(now_ms, "now_ms", 0, _UINT32_MAX)
        if self._clock is not None:
            return int(self._clock()) & _UINT32_MAX
        return lib.FecGetTickCount()

    def _check_usable(self):
        if getattr(_thread, "in_clock", 0):
            raise WyvelleError("a clock function must not call the library")
        if self._owner == threading.get_ident():
            raise WyvelleError(f"the {self._kind} was called from inside its own sink")
        if self.closed:
            raise WyvelleError(f"the {self._kind} is closed")

    @contextlib.contextmanager
    def _call(self):
        """Holds the object for one library call; re-raises what a callback raised during it."""
        self._check_usable()
        with self._state:
            if self.closed:
                raise WyvelleError(f"the {self._kind} is closed")
            self._calls += 1
        error = None
        try:
            with self._lock:
                if self._closing:  # closed by another thread while this call waited
                    raise WyvelleError(f"the {self._kind} is closed")
                self._owner = threading.get_ident()
                self._error = None
                try:
                    yield self._handle
                finally:
                    self._owner = None
                error, self._error = self._error, None
        finally:
            self._leave()
        if error is not None:
            raise error

    def _leave(self):
        """The end of a call: the last one out destroys an object closed meanwhile."""
        with self._state:
            self._calls -= 1
            if self._calls or not self._closing or self._handle is None:
                return
            handle, self._handle = self._handle, None
        self._finish(handle)

    def _finish(self, handle):
        self._destroy(handle)
        self._clock_function = None
        self._released()

    def _failed(self, error):
        """Called by a callback: keeps the first exception for the call to raise."""
        if self._error is None:
            self._error = error

    def close(self):
        """Destroys the library object, at once or, when calls into it run (from another thread,
        or this is its own sink), as the last of them returns; later calls raise WyvelleError.
        Closing twice is fine."""
        if getattr(_thread, "in_clock", 0):
            raise WyvelleError("a clock function must not call the library")
        with self._state:
            if self.closed:
                return
            self._closing = True
            if self._calls:
                return
            handle, self._handle = self._handle, None
        self._finish(handle)

    def _released(self):
        pass

    def __enter__(self):
        self._check_usable()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is None or not hasattr(self, "_state"):
            return
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone already
            pass


def _clock_trampoline(owner_ref, clock):
    def tick(_context):
        owner = owner_ref()
        if owner is None or owner._error is not None:
            return 0
        _thread.in_clock = getattr(_thread, "in_clock", 0) + 1
        try:
            return int(clock()) & _UINT32_MAX
        except BaseException as error:  # raised again by the call that read the clock
            owner._failed(error)
            return 0
        finally:
            _thread.in_clock -= 1

    return tick
