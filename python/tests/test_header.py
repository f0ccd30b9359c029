"""The ctypes declarations against the public header, so that the two cannot drift apart: a wrong
argument type or a struct field out of place would corrupt memory instead of failing."""

import ctypes
import os
import re

import pytest

from wyvelle import _native

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "wyvelle", "wyvelle.h")

# C types of the header and what ctypes must say for them, as argument or as result.
ARGUMENTS = {
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "uint16_t": ctypes.c_uint16,
    "void*": ctypes.c_void_p,
    "IFecEncoder*": ctypes.c_void_p,
    "IFecDecoder*": ctypes.c_void_p,
    "const unsigned char*": ctypes.c_char_p,
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
    "int32_t*": ctypes.POINTER(ctypes.c_int32),
    "uint32_t*": ctypes.POINTER(ctypes.c_uint32),
    "FecSinkFunction": _native.SinkFunction,
    "FecClockFunction": _native.ClockFunction,
    "FecEncoderStats*": ctypes.POINTER(_native.FecEncoderStats),
    "FecDecoderStats*": ctypes.POINTER(_native.FecDecoderStats),
    "FecFrameInfo*": ctypes.POINTER(_native.FecFrameInfo),
    "FecLinkReport*": ctypes.POINTER(_native.FecLinkReport),
    "const FecLinkReport*": ctypes.POINTER(_native.FecLinkReport),
    "FecLinkModel*": ctypes.POINTER(_native.FecLinkModel),
    "const FecLinkModel*": ctypes.POINTER(_native.FecLinkModel),
    "FecLossPrediction*": ctypes.POINTER(_native.FecLossPrediction),
    "const FecCodeLimits*": ctypes.POINTER(_native.FecCodeLimits),
    "FecCodeChoice*": ctypes.POINTER(_native.FecCodeChoice),
    "double": ctypes.c_double,
}
RESULTS = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "IFecEncoder*": ctypes.c_void_p,
    "IFecDecoder*": ctypes.c_void_p,
    "const unsigned char*": ctypes.c_void_p,  # an address, copied out with string_at
}
FIELDS = {
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "uint64_t": ctypes.c_uint64,
    "double": ctypes.c_double,
}


def header_text():
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def c_type(declaration):
    """'const unsigned char* pData' -> 'const unsigned char*'"""
    declaration = " ".join(declaration.replace("*", "* ").split())
    words = declaration.split(" ")
    if len(words) > 1 and not words[-1].endswith("*"):
        words = words[:-1]  # the parameter's name
    return " ".join(words).replace(" *", "*")


def header_functions():
    found = {}
    for result, name, arguments in re.findall(
        r"WYVELLE_API\s+([\w\s\*]+?)\s*WYVELLE_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", header_text()
    ):
        arguments = [] if arguments.strip() == "void" else [c_type(a) for a in arguments.split(",")]
        found[name] = (c_type(result + " x"), arguments)
    return found


def test_the_header_parses():
    functions = header_functions()
    assert "CreateFecEncoder" in functions and "FecDecoderGetFrameInfo" in functions
    assert functions["FecDecoderReceive"] == (
        "void",
        ["IFecDecoder*", "const unsigned char*", "uint32_t"],
    )


@pytest.mark.parametrize("name", sorted(_native.PROTOTYPES))
def test_each_binding_matches_its_declaration(name):
    functions = header_functions()
    assert name in functions, f"{name} is not in the header"
    result, arguments = functions[name]
    bound_result, bound_arguments = _native.PROTOTYPES[name]
    assert RESULTS[result] == bound_result
    assert [ARGUMENTS[a] for a in arguments] == list(bound_arguments)


def test_every_extension_function_is_bound():
    # The debug handler is process-wide and runs under the library's log lock, where a Python
    # function could not safely run: it stays unbound.
    unbound = set(header_functions()) - set(_native.PROTOTYPES) - {"SetFecDebugHandler"}
    assert not unbound, f"give {sorted(unbound)} a line in PROTOTYPES (python/wyvelle/_native.py)"


@pytest.mark.parametrize(
    "struct",
    [
        _native.FecEncoderStats,
        _native.FecDecoderStats,
        _native.FecFrameInfo,
        _native.FecLinkReport,
        _native.FecLinkModel,
        _native.FecLossPrediction,
        _native.FecCodeLimits,
        _native.FecCodeChoice,
    ],
)
def test_structs_match_the_header(struct):
    match = re.search(r"typedef struct %s \{(.*?)\}" % struct.__name__, header_text(), flags=re.S)
    assert match, f"{struct.__name__} is not in the header"
    declared = re.findall(r"(\w+)\s+(\w+);", match.group(1))
    assert [(name, FIELDS[kind]) for kind, name in declared] == list(struct._fields_)
