"""The Python face: the module as a Python program sees it, and ctypes on the same file."""
import ctypes
import importlib
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import brindlecrest_tkcore

GOLDEN = Path(__file__).resolve().parent.parent / "data" / "golden"


def test_abi_info():
    text = brindlecrest_tkcore.abi_info_py()
    assert isinstance(text, str)
    assert len(text) == 30
    assert text.startswith("brindlecrest_tkcore c-api+")
    assert text[26:].isalpha() and len(text[26:]) == 4


def test_module_shape():
    m = brindlecrest_tkcore
    assert m.__name__ == "brindlecrest_tkcore"
    assert m.__all__ == ["abi_info_py"]
    assert m.__doc__ in ("", None)
    assert [n for n in dir(m) if not n.startswith("_")] == ["abi_info_py"]
    assert str(inspect.signature(m.abi_info_py)) == "()"
    assert m.abi_info_py.__doc__ is None


def test_arguments_are_refused():
    with pytest.raises(TypeError):
        brindlecrest_tkcore.abi_info_py(1)
    with pytest.raises(TypeError):
        brindlecrest_tkcore.abi_info_py(x=1)


def test_second_import_gives_the_same_module():
    first = brindlecrest_tkcore
    del sys.modules["brindlecrest_tkcore"]
    again = importlib.import_module("brindlecrest_tkcore")
    assert again is first
    sys.modules["brindlecrest_tkcore"] = first


def test_sub_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception) as info:
            interpreters.run_string(interp, "import brindlecrest_tkcore")
        assert "ImportError" in repr(info.value) or "sub-interpreters" in str(info.value)
    finally:
        interpreters.destroy(interp)


def test_ctypes_shares_the_loaded_copy():
    path = brindlecrest_tkcore.__file__
    lib = ctypes.CDLL(path)
    lib.bc_crc8.restype = ctypes.c_uint8
    assert lib.bc_crc8(b"123456789", 9, 7, 0) == 0xF4
    # The versioned library name resolves to the same mapping.
    libdir = os.path.dirname(path)
    other = ctypes.CDLL(os.path.join(libdir, "libbrindlecrest_tkcore.so.1"))
    assert ctypes.cast(lib.bc_crc8, ctypes.c_void_p).value == ctypes.cast(other.bc_crc8, ctypes.c_void_p).value


def test_run_and_decompress_through_ctypes():
    lib = ctypes.CDLL(brindlecrest_tkcore.__file__)
    for name in ("bc_fusion_run_json_v1", "bc_fusion_decompress_json_v1"):
        fn = getattr(lib, name)
        fn.restype = ctypes.c_int32
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    req = b'{"ctx_id":9,"raw_input":"N1.OK.AYvP5WgA|T1>OK.Cel:yG|"}'
    need = lib.bc_fusion_run_json_v1(req, len(req), None, 0)
    assert need == -44
    buf = ctypes.create_string_buffer(64)
    n = lib.bc_fusion_run_json_v1(req, len(req), buf, 64)
    assert n == 16 and buf.raw[0] == 0x7F  # the probe registered the template: a heartbeat now
    import base64

    full = (GOLDEN / "one_reading_full.bin").read_bytes()
    dreq = b'{"ctx_id":10,"packet_b64":"' + base64.b64encode(full) + b'"}'
    out = ctypes.create_string_buffer(512)
    m = lib.bc_fusion_decompress_json_v1(dreq, len(dreq), out, 512)
    assert m == 221
    assert out.raw[:m].endswith(b'"s1_v":0.215,"t_raw":1700000000000}')


def test_loads_in_a_process_without_python_symbols_bound():
    # A fresh interpreter importing with every symbol bound at load time.
    env = dict(os.environ, LD_BIND_NOW="1")
    code = "import brindlecrest_tkcore as m; print(m.abi_info_py())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.startswith("brindlecrest_tkcore c-api+")
