"""The brindlecrest.tkcore package: facts, compressors, senders, receivers,
fusion states and codecs, as a Python layer of the stack uses them."""
import dataclasses
import gc
import json
import math
import os
import threading

import pytest

from brindlecrest import tkcore
from brindlecrest.tkcore import Compressor, Fact, FusionState, Reading, Receiver, Sender, TkcoreError

_ctx = iter(range(50_000, 60_000))


def fact(*values, ts=1700000000.0, text=None, blob=None):
    return Fact("env1", "OK", ts, [Reading(f"s{i}", "OK", v, "Cel") for i, v in enumerate(values)],
                extra_text=text, extra_blob=blob)


@pytest.fixture
def compressor():
    with Compressor(4, seconds_autoscale=True, unit_aliases={"cel": "C"}, state_aliases={"ok": "1"}) as c:
        yield c


def test_namespace_package():
    import brindlecrest
    assert not hasattr(brindlecrest, "__file__") or brindlecrest.__file__ is None  # no __init__.py there
    assert tkcore.version().startswith("brindlecrest_tkcore/")


@pytest.mark.parametrize("f", [
    Fact("", "", 0.0, []),
    Fact("n", "OK", -0.0, [Reading("t", "WARN", 21.5, "Cel")]),
    Fact("ü\u2028", "é", 1e300, [Reading("", "", v, "") for v in (math.inf, -math.inf, 5e-324, -1.5)],
         extra_text="", extra_link="https://x.y/ü", extra_blob="blob"),
    Fact("n", "s", 1.0, [Reading("a" * 1000, "b", 1.0, "m/s2")] * 50, extra_blob=""),
])
def test_binary_fact_round_trip(f):
    assert Fact.from_bytes(f.to_bytes()) == f


def test_binary_fact_nan_and_errors():
    f = Fact.from_bytes(Fact("n", "s", math.nan, []).to_bytes())
    assert math.isnan(f.timestamp)
    good = fact(1.0).to_bytes()
    for bad, reason in [(good[:-1], "needs"), (good + b"x", "after the fact"), (b"", "needs"),
                        (good[:3] + b"\xff" + good[4:], "needs"),
                        (b"\x00\x00\x00\x01\xff" + good[5:], "UTF-8"),
                        (good[:23] + b"\xff\xff\xff\xf0" + good[27:], "does not fit")]:
        with pytest.raises(ValueError, match=reason):
            Fact.from_bytes(bad)
    with pytest.raises(TypeError):
        Fact("n", "s", "noon", []).to_bytes()
    with pytest.raises(ValueError):
        Fact("\ud800", "s", 1.0, []).to_bytes()


# A JSON input line's reading: the Reading it gives, or the message it is refused with.
JSON_READINGS = [
    (["t", "OK", 21.5, "Cel"], Reading("t", "OK", 21.5, "Cel")),
    (["t", "OK", 21, "Cel"], Reading("t", "OK", 21.0, "Cel")),
    (["t", "OK", 2**60 + 1, "Cel"], Reading("t", "OK", float(2**60), "Cel")),
    (["t", "OK", 10**400, "Cel"], "readings[0]: value is too large"),
    (["t", "OK", True, "Cel"], "readings[0]: value must be a number, not bool"),
    (["t", "OK", math.inf, "Cel"], "readings[0]: value is not finite"),
    (["t", "OK", math.nan, "Cel"], "readings[0]: value is not finite"),
    (["t", "OK", "21.5", "Cel"], "readings[0]: value must be a number, not str"),
    ([1, "OK", 21.5, "Cel"], "readings[0]: sensor_id must be a string, not int"),
    (["t", None, 21.5, "Cel"], "readings[0]: state must be a string, not NoneType"),
    (["t", "OK", 21.5, ["Cel"]], "readings[0]: unit must be a string, not list"),
    (["t", "OK", 21.5], "readings[0] must be [sensor_id, state, value, unit]"),
    ({"sensor_id": "t", "state": "OK", "value": -0.0, "unit": "Cel"}, Reading("t", "OK", -0.0, "Cel")),
]


@pytest.mark.parametrize("given, want", JSON_READINGS, ids=range(len(JSON_READINGS)))
def test_json_fact_readings_are_checked_and_frozen(given, want):
    from dataclasses import FrozenInstanceError

    from brindlecrest.tkcore._json_facts import fact_from_json
    obj = {"source_id": "env1", "state": "OK", "timestamp": 1.0, "readings": [given]}
    if isinstance(want, str):
        with pytest.raises(ValueError, match=f"^{__import__('re').escape(want)}$"):
            fact_from_json(obj)
        return
    got = fact_from_json(obj).readings[0]
    assert type(got) is Reading and got == want and hash(got) == hash(want)
    assert type(got.value) is float and math.copysign(1, got.value) == math.copysign(1, want.value)
    with pytest.raises(FrozenInstanceError):
        got.value = 1.0


def test_compress(compressor):
    assert compressor.compress(fact(21.5)) == "env1.1.AYvP5WgA|s0>1.C:TVK|"
    with pytest.raises(ValueError):
        Compressor(19)
    with pytest.raises(TypeError):
        compressor.compress("env1")


@pytest.mark.parametrize("root", [False, True])
def test_sender_to_receiver_full_diff_heartbeat(compressor, tmp_path, root):
    reg = str(tmp_path) if root else None
    sender, receiver = Sender(next(_ctx), reg), Receiver(next(_ctx), str(tmp_path / "r") if root else None)
    kinds = []
    for ts, values in [(0, (21.5, 1.0)), (5, (21.6, 1.0)), (10, (21.6, 1.0)), (15, (21.6, 2.25))]:
        packet = sender.send(compressor, 7, fact(*values, ts=1700000000.0 + ts, blob="hi"))
        kinds.append(packet[0])
        got = receiver.receive(packet)
        assert got["__packet_meta__"]["source_aid"] == 7
        assert (got["s1_v"], got["s2_v"], got["msg"]) == (*values, "hi")
        assert got["t_raw"] == (1700000000 + ts) * 1000
    assert kinds == [63, 170, 127, 170]
    if root:
        # New objects on new contexts carry on from the registry files.
        again = Sender(next(_ctx), reg).send(compressor, 7, fact(21.6, 2.25, ts=1700000020.0, blob="hi"))
        assert again[0] == 127
        assert Receiver(next(_ctx), str(tmp_path / "r")).receive(again)["s2_v"] == 2.25


def test_send_batch_keeps_places(compressor):
    sender = Sender(next(_ctx))
    many = Fact("big", "OK", 1.0, [Reading(f"r{i}", "OK", 1.0, "C") for i in range(200)])
    changed = Fact("big", "OK", 2.0, [Reading(f"r{i}", "OK", 2.0 if i == 100 else 1.0, "C") for i in range(200)])
    packets = sender.send_batch(compressor, [(1, fact(1.0)), (2, many), (2, changed), (1, fact(1.0))])
    assert [p[:1] for p in packets] == [b"\x3f", b"\x3f", b"", b"\x7f"]  # a change at value 201 cannot travel
    assert list(packets.errors) == [2] and "index 128" in str(packets.errors[2])
    with pytest.raises(TkcoreError) as e:
        sender.send(compressor, 2, changed)
    assert e.value.code == "encode_failed"
    assert sender.send_batch(compressor, []) == []


def test_send_text_and_errors():
    sender, receiver = Sender(next(_ctx)), Receiver(next(_ctx))
    packet = sender.send_text("9;N1.OK.AYvP5WgA|T1>OK.Cel:yG|")
    assert tkcore.parse_header(packet).source_aid == 9
    assert receiver.receive(packet)["s1_v"] == 0.215
    assert sender.send_text("9;N1.OK.AYvP5WgA|T1>OK.Cel:yG|", force_full=True)[0] == 63
    for call, code, text in [
            (lambda: sender.send_text("no bar"), "not_a_text_fact", "auto_decompose_failed"),
            (lambda: receiver.receive(b"\x7f\x01\x00"), "packet_too_short", "Packet too short"),
            (lambda: receiver.receive(packet[:-1] + bytes([packet[-1] ^ 1])), "crc_mismatch", "CRC16 mismatch"),
            (lambda: Receiver(next(_ctx)).receive(bytes.fromhex("7f0100000007180" "18bcfe58f10004033")),
             "apply_failed", "fusion_receive_apply_failed")]:
        with pytest.raises(ValueError) as e:
            call()
        assert isinstance(e.value, TkcoreError)
        assert (e.value.code, e.value.library_text) == (code, text)
    with pytest.raises(TkcoreError) as e:
        receiver.receive(packet[:-1] + bytes([packet[-1] ^ 1]))
    assert e.value.meta["source_aid"] == 9
    for bad in [lambda: Sender(-1), lambda: Sender(1, "a\0b"), lambda: Sender(2 ** 64)]:
        with pytest.raises(ValueError):
            bad()
    with pytest.raises(TypeError):
        Sender("1")
    with pytest.raises(TypeError):
        receiver.receive("not bytes")


def test_fusion_state_records():
    sig = "N1.OK.{TS}|T1>\x01:\x01|"
    with FusionState() as sender, FusionState() as receiver:
        first = sender.apply(7, sig, [b"OK.Cel", b"yG"])
        assert (first.cmd, first.tid, first.flags, first.body) == (63, 24, 7, b"")
        receiver.seed(7, {24: (sig, [b"OK.Cel", b"yG"])})
        diff = sender.apply(7, sig, [b"OK.Cel", b"z5"])
        assert (diff.cmd, diff.body) == (170, bytes.fromhex("02027a35"))
        assert receiver.receive(7, 170, 24, "AYvP5XuI", diff.body) == b"N1.OK.AYvP5XuI|T1>OK.Cel:z5|"
        for aid, tid in [(7, 99), (8, 24)]:
            with pytest.raises(TkcoreError):
                receiver.receive(aid, 127, tid, "T")


def test_handles_are_freed(compressor):
    c = Compressor(2)
    handle = c.handle
    c.close()
    c.close()  # a second close is harmless
    assert c.closed
    with pytest.raises(ValueError):
        c.compress(fact(1.0))
    from brindlecrest.tkcore._native import lib
    assert lib.bc_compressor_free_v1(handle) == 0  # already freed
    s = FusionState()
    h = s.handle
    del s
    gc.collect()
    assert lib.bc_fusion_state_free_v1(h) == 0  # freed when collected
    with Compressor(2) as c2:
        h2 = c2.handle
    assert lib.bc_compressor_free_v1(h2) == 0


def test_codecs():
    assert tkcore.crc16(b"123456789") == 0x29B1
    assert tkcore.crc8(b"123456789") == 0xF4
    for v in (0, -1, 1700000000000, -(2 ** 63), 2 ** 63 - 1):
        assert tkcore.b62decode(tkcore.b62encode(v)) == v
    for bad in ("", "-", "a b", "x\0"):
        with pytest.raises(ValueError):
            tkcore.b62decode(bad)
    with pytest.raises(ValueError):
        tkcore.b62encode(2 ** 63)
    data = bytes(range(40))
    assert tkcore.xor_payload(tkcore.xor_payload(data, b"key", 3), b"key", 3) == data
    assert len(tkcore.session_key(3, 5)) == 32
    with pytest.raises(ValueError):
        tkcore.parse_header(b"\x3f\x01")


def test_parallel_receivers_on_their_own_contexts(compressor):
    packets = [Sender(next(_ctx)).send(compressor, 7, fact(float(i))) for i in range(8)]
    errors = []

    def work(packet, value):
        r = Receiver(next(_ctx))
        for _ in range(200):
            if r.receive(packet)["s1_v"] != value:
                errors.append(value)

    threads = [threading.Thread(target=work, args=(p, float(i))) for i, p in enumerate(packets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_values_come_back_in_their_own_units():
    f = Fact("n", "OK", 1700000000.0, [Reading("t", "OK", v, "C") for v in (21.5, -3.25, 0.0, 1234567.89)])
    for precision in (0, 2, 4, 6):
        with Compressor(precision) as c, Sender(next(_ctx)) as s, Receiver(next(_ctx), precision=precision) as r:
            got = r.receive(s.send(c, 7, f))
            want = [round(v, precision) for v in (21.5, -3.25, 0.0, 1234567.89)]
            assert [got[f"s{i}_v"] for i in range(1, 5)] == pytest.approx(want, rel=1e-12, abs=0)
    # What could not come back is refused, naming the place, before anything is sent.
    with Compressor(2) as c, Sender(next(_ctx)) as s:
        for bad in (math.nan, math.inf, -math.inf, 1e17, 10 ** 30):
            with pytest.raises(ValueError, match=r"items\[1\]: readings\[0\]\.value"):
                s.send_batch(c, [(7, fact(1.0)), (8, fact(bad))])
            with pytest.raises(ValueError):
                c.compress(fact(bad))
        assert s.send(c, 7, fact(1.0))[0] == 63  # the refused batches sent nothing for source 7


def test_receive_many_keeps_places_and_goes_on(compressor):
    with Sender(next(_ctx)) as s, Receiver(next(_ctx)) as r:
        packets = s.send_batch(compressor, [(aid, fact(float(aid))) for aid in range(1, 6)])
        damaged = packets[2][:-1] + bytes([packets[2][-1] ^ 1])
        got = r.receive_many([packets[0], b"\x7f", damaged, packets[1], bytearray(packets[3]), packets[4]])
        assert [g["s1_v"] if isinstance(g, dict) else g.code for g in got] == [
            1.0, "packet_too_short", "crc_mismatch", 2.0, 4.0, 5.0]
        assert isinstance(got[2], tkcore.PacketError) and isinstance(got[2], ValueError) and got[2].aid == 3
        assert r.receive_many([]) == []
        with pytest.raises(TypeError):
            r.receive_many([packets[0], "text"])
        # A diff for a source this receiver never saw names the source to resynchronise.
        diff = s.send(compressor, 1, fact(9.0))
        with Receiver(next(_ctx)) as fresh:
            (lost,) = fresh.receive_many([diff])
        assert isinstance(lost, tkcore.PacketError)
        assert (lost.code, lost.aid, lost.meta["source_aid"], lost.library_text) == (
            "apply_failed", 1, 1, "fusion_receive_apply_failed")
        assert lost.code in tkcore.ERROR_CODES


def test_one_context_one_owner(tmp_path):
    ctx = next(_ctx)
    r = Receiver(ctx)
    for other in (lambda: Receiver(ctx), lambda: Sender(ctx)):
        with pytest.raises(ValueError, match="in use"):
            other()
    r.close()
    with Sender(ctx):
        pass
    with Receiver(0):
        with pytest.raises(ValueError):
            Receiver(1)  # 0 and 1 name the same context
    del r
    r2 = Receiver(ctx)
    del r2
    gc.collect()
    Receiver(ctx).close()  # a collected owner gives the context up


def test_registry_root_must_be_usable(tmp_path):
    blocked = tmp_path / "file"
    blocked.write_text("x")
    for root in (blocked, blocked / "below"):
        with pytest.raises(tkcore.RegistryRootError) as e:
            Sender(next(_ctx), root)
        assert isinstance(e.value, OSError)
    if os.geteuid() != 0:  # root may write anywhere
        ro = tmp_path / "ro"
        ro.mkdir(mode=0o500)
        with pytest.raises(tkcore.RegistryRootError):
            Receiver(next(_ctx), ro)
    made = tmp_path / "new" / "reg"
    with Sender(next(_ctx), made) as s:  # a pathlib.Path, created when missing
        assert s.registry_root == str(made) and made.is_dir()


def test_max_answer_bytes_is_a_bound(compressor):
    big = Fact("n", "OK", 1.0, [Reading(f"sensor{i}", "OK", 1.0, "C") for i in range(40)])
    with Sender(next(_ctx)) as s, Receiver(next(_ctx), max_answer_bytes=1 << 20) as roomy, \
            Receiver(next(_ctx), max_answer_bytes=256) as tight:
        p = s.send(compressor, 7, big)
        assert roomy.receive(p)["s40_id"] == "sensor39"
        with pytest.raises(TkcoreError) as e:
            tight.receive(p)
        assert e.value.code == "answer_too_large"
    sig = "N1.OK.{TS}|" + "T>\x01:\x01|" * 40
    values = [b"OK.Cel", b"yG"] * 40
    with FusionState(max_answer_bytes=1 << 20) as wide, FusionState(max_answer_bytes=64) as narrow:
        wide.seed(7, {24: (sig, values)})
        narrow.seed(7, {24: (sig, values)})
        assert len(wide.receive(7, 127, 24, "AYvP5XuI")) > 64  # the thread's buffer has grown
        with pytest.raises(TkcoreError) as e:
            narrow.receive(7, 127, 24, "AYvP5XuI")
        assert e.value.code == "answer_too_large"


def test_receive_gives_what_the_decompress_answer_says(compressor):
    """Receiver and the JSON decompress request share the receiving road: the
    same packets on twin contexts give the same members in the same order,
    and the same error texts (and packet meta where the answer has one)."""
    import base64
    import ctypes
    import json

    import brindlecrest_tkcore
    lib = ctypes.CDLL(brindlecrest_tkcore.__file__)
    decompress = lib.bc_fusion_decompress_json_v1
    decompress.restype = ctypes.c_int32
    decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    json_ctx = next(_ctx)

    def answer(packet):
        req = json.dumps({"ctx_id": json_ctx, "packet_b64": base64.b64encode(packet).decode()}).encode()
        out = ctypes.create_string_buffer(1 << 16)
        n = decompress(req, len(req), out, len(out))
        assert n > 0
        return json.loads(out.raw[:n], object_pairs_hook=lambda pairs: pairs)

    def wide(ts, v, **extras):
        # Eleven readings: s10_* sorts before s2_*.
        return Fact("env1", "OK", ts, [Reading(f"r{i}", "OK", v + i, "Cel") for i in range(11)], **extras)

    with Sender(next(_ctx)) as s:
        extras = {"extra_text": "u4pruyd", "extra_link": "https://x.io/a", "extra_blob": "hi"}
        packets = [s.send(compressor, 7, wide(1700000000.0 + ts, v, **extras)) for ts, v in [(0, 1.5), (5, 2.25),
                                                                                               (10, 2.25)]]
        packets.append(s.send(compressor, 8, fact(3.0)))
        s.send(compressor, 9, fact(1.0))
        never_defined = s.send(compressor, 9, fact(2.0))
    assert [p[0] for p in packets + [never_defined]] == [63, 170, 127, 63, 170]
    damaged = packets[1][:-1] + bytes([packets[1][-1] ^ 1])
    unknown = bytearray(packets[2])
    unknown[0] = 0x21
    unknown[-2:] = tkcore.crc16(bytes(unknown[:-2])).to_bytes(2, "big")
    packets += [damaged, bytes(unknown), never_defined, b"\x7f\x01", packets[1][:12]]
    with Receiver(next(_ctx)) as r:
        got = r.receive_many(packets)
    for packet, g in zip(packets, got):
        want = answer(packet)
        if isinstance(g, dict):
            assert list(g) == [k for k, _ in want]
            assert [g[k] if k != "__packet_meta__" else list(g[k].items()) for k, _ in want] == [v for _, v in want]
        else:
            fields = dict(want)
            assert g.library_text == fields["error"]
            if "__packet_meta__" in fields:
                assert list(g.meta.items()) == fields["__packet_meta__"]
    assert [g.library_text for g in got[4:]] == ["CRC16 mismatch", "unknown_command", "fusion_receive_apply_failed",
                                                 "Packet too short", "Incomplete Binary Header"]
    # Every error past the header names its source, not only a CRC mismatch.
    assert [g.aid for g in got[4:]] == [7, 7, 9, None, None]


@pytest.fixture
def immutable(tmp_path):
    """Makes a folder immutable (even root gets EPERM) while the block runs;
    skipped where the file system has no such attribute."""
    import contextlib
    import subprocess

    @contextlib.contextmanager
    def frozen(folder):
        if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
            pytest.skip("no immutable attribute here")
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", str(folder)], check=True)
    return frozen


def test_a_change_the_registry_cannot_store_is_not_sent(compressor, tmp_path, immutable):
    send_root, recv_root = tmp_path / "s", tmp_path / "r"
    sender, receiver = Sender(next(_ctx), str(send_root)), Receiver(next(_ctx), str(recv_root))
    assert receiver.receive(sender.send(compressor, 7, fact(20.0)))["s1_v"] == 20.0
    with immutable(send_root / "00" / "00"):
        sent = sender.send_batch(compressor, [(7, fact(21.0)), (1_000_000, fact(1.0))])  # another folder
        assert sent[0] == b"" and sent[1][:1] == b"\x3f"  # the other source goes on
        err = sent.errors[0]
        assert isinstance(err, tkcore.RegistrySaveError) and isinstance(err, OSError)
        assert (err.code, err.aid, err.os_errno) == ("registry_save_failed", 7, 1)
        assert "Operation not permitted" in str(err) and list(sent.errors) == [0]
        with pytest.raises(tkcore.RegistrySaveError):
            sender.send(compressor, 7, fact(21.0))
        with pytest.raises(tkcore.RegistrySaveError) as e:  # a text fact's too, not "encode_failed"
            sender.send_text("7;N1.OK.AYvP5WgA|T1>OK.Cel:yG|")
        assert (e.value.code, e.value.aid, e.value.os_errno) == ("registry_save_failed", 7, 1)
    # From its files, the sender is where the receiver is: 20.0 is a heartbeat.
    again = Sender(next(_ctx), str(send_root)).send(compressor, 7, fact(20.0))
    assert again[0] == 127 and receiver.receive(again)["s1_v"] == 20.0


def test_a_packet_the_registry_cannot_store_is_refused(compressor, tmp_path, immutable):
    recv_root = tmp_path / "r"
    sender, receiver = Sender(next(_ctx)), Receiver(next(_ctx), str(recv_root))
    receiver.receive(sender.send(compressor, 7, fact(20.0)))
    diff = sender.send(compressor, 7, fact(21.0))
    with immutable(recv_root / "00" / "00"):
        got = receiver.receive_many([diff, b"x"])
        assert isinstance(got[0], tkcore.RegistrySaveError) and got[1].code == "packet_too_short"
        assert (got[0].code, got[0].aid, got[0].meta["tid"], got[0].os_errno) == ("registry_save_failed", 7, 24, 1)
    # Refused as any packet is: the receiver holds what its file holds, and
    # a full packet brings the source up to date.
    assert receiver.receive(sender.send(compressor, 7, fact(21.0), force_full=True))["s1_v"] == 21.0
    assert Receiver(next(_ctx), str(recv_root)).receive(sender.send(compressor, 7, fact(21.0)))["s1_v"] == 21.0


def test_a_computed_unit_is_read_while_it_is_held(compressor):
    # A unit made on each access, so that nothing but the call holds it.
    class ComputedReading(Reading):
        __slots__ = ()

        def __getattribute__(self, name: str) -> object:
            if name == "unit":
                return "".join(["k", "Pa", "/", "s"]) * 3
            return super().__getattribute__(name)

    sender, receiver = Sender(next(_ctx)), Receiver(next(_ctx))
    facts = [(i, Fact("n", "OK", 1.0, [ComputedReading(f"r{j}", "OK", float(j), "x") for j in range(8)]))
             for i in range(64)]
    for packet in sender.send_batch(compressor, facts):
        assert receiver.receive(packet)["s8_u"] == "kPa/skPa/skPa/s"


def test_one_version_everywhere():
    """The header holds the version; the build, pip's metadata, the package
    and the changelog's newest entry follow it."""
    import re
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    header = (root / "include" / "brindlecrest_tkcore.h").read_text()
    parts = [re.search(rf"#define BC_TKCORE_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    expected = ".".join(parts)
    assert f'#define BC_TKCORE_VERSION_STRING "brindlecrest_tkcore/{expected}"' in header
    assert tkcore.version() == f"brindlecrest_tkcore/{expected}"
    assert tkcore.__version__ == expected
    assert 'dynamic = ["version"]' in (root / "pyproject.toml").read_text()  # no second copy there
    setup = subprocess.run([sys.executable, "setup.py", "--version"], cwd=root, capture_output=True, text=True,
                           timeout=120)
    assert setup.stdout.split()[-1] == expected, setup.stderr
    newest = re.search(r"^## (\S+)", (root / "CHANGELOG.md").read_text(), re.M)
    assert newest and newest.group(1) == expected


def test_modules_import_one_another_without_a_cycle():
    """Imports anywhere in a module, function bodies included (they run
    sooner or later); the two halves of the tool share helpers, not each other."""
    import ast
    from pathlib import Path

    base = Path(tkcore.__file__).parent
    names = {".".join(p.relative_to(base).with_suffix("").parts).removesuffix("__init__").rstrip(".")
             for p in base.rglob("*.py")}

    def imports(path, name):
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level:
                parts = package.split(".") if package else []
                parts = parts[:len(parts) - (node.level - 1)]
                target = ".".join(parts + ([node.module] if node.module else []))
                subs = [f"{target}.{a.name}".lstrip(".") for a in node.names]
                found = [s for s in subs if s in names]
                yield from found or [target]

    graph = {}
    for path in base.rglob("*.py"):
        name = ".".join(path.relative_to(base).with_suffix("").parts).removesuffix("__init__").rstrip(".")
        graph[name] = set(imports(path, name)) - {name}

    def cycle_from(start, path=()):
        for nxt in graph.get(start, ()):
            if nxt in path:
                return path[path.index(nxt):] + (nxt,)
            found = cycle_from(nxt, path + (nxt,))
            if found:
                return found
        return None

    assert graph["cli"] and "cli" not in graph["fleet._cli"]
    cycles = [c for c in (cycle_from(n, (n,)) for n in graph) if c]
    assert cycles == []


# Facts whose JSON text has something to get wrong: float forms (whole,
# tiny, huge, negative, at each precision), escapes, non-ASCII text, the
# extras, and ten readings or more (s10 sorts before s2).
_JSON_CASES = {
    "plain": (4, Fact("n1", "OK", 1_700_000_000_000, (Reading("t", "OK", 21.5, "C"),))),
    "whole and negative": (4, Fact("n2", "OK", 1_700_000_000, (Reading("a", "OK", 230.0, "V"),
                                                               Reading("b", "LOW", -0.0001, "A")))),
    "precision 0": (0, Fact("n3", "OK", 1_700_000_000_000, (Reading("a", "OK", 7.0, "x"),
                                                            Reading("b", "OK", 12345678901234567.0, "x")))),
    "precision 7": (7, Fact("n4", "OK", 1_700_000_000_000, (Reading("a", "OK", 0.0000001, "x"),
                                                            Reading("b", "OK", 0.00001234, "x"),
                                                            Reading("c", "OK", 123456789.1234567, "x")))),
    "precision 2": (2, Fact("n5", "OK", 1_700_000_000_000, (Reading("a", "OK", 0.01, "x"),
                                                            Reading("b", "OK", 1e15, "x")))),
    "escapes": (4, Fact('q"uo\\te', "S\tT\nA\x01T\x1fE", 1_700_000_000_000,
                         (Reading("s/1", "\b\f\r", 1.5, "°C"),))),
    "non-ASCII": (4, Fact("ünïcødé ✓ 𝄞", "ÖK", 1_700_000_000_000, (Reading("温度", "正常", 36.6, "℃"),))),
    "extras": (4, Fact("n6", "OK", 1_700_000_000_000, (Reading("a", "OK", 1.25, "x"),), extra_text="u4pruydqqvj",
                       extra_link="https://example.invalid/a?b=\"c\"", extra_blob="line 1\nline 2")),
    "twelve readings": (4, Fact("n7", "OK", 1_700_000_000_000,
                                tuple(Reading(f"r{i}", "OK", i * 1.1, "u") for i in range(12)))),
    "empty texts and zero": (4, Fact("", "", 1_700_000_000_000, (Reading("", "", 0.0, ""),))),
}


# A divisor and the value it must give for 21.5 sent at precision 2, or None
# where the call must refuse it.
_DIVISORS = {"zero": (0.0, None), "negative zero": (-0.0, None), "NaN": (math.nan, None), "int 100": (100, 21.5)}


@pytest.mark.parametrize("case", sorted(_DIVISORS))
def test_native_receive_json_refuses_a_divisor_it_cannot_honour(case):
    """The batch call is reached directly too: a divisor it cannot honour is
    refused, never turned into text that does not parse or into another scale."""
    from brindlecrest.tkcore._native import native
    divisor, want = _DIVISORS[case]
    with tkcore.Compressor(2) as c, Sender(next(_ctx)) as s, Receiver(next(_ctx)) as rx:
        packet = s.send(c, 9, _JSON_CASES["plain"][1])
        try:
            out, _ = native._receive_json(rx.ctx_id, b"", [packet], 1 << 20, divisor)
        except (TypeError, ValueError):
            assert want is None
            return
    assert want is not None, out[0]
    assert json.loads(out[0])["s1_v"] == want


@pytest.mark.parametrize("case", sorted(_JSON_CASES))
def test_receive_json_is_the_text_json_dumps_gives_for_the_fact_object(case):
    precision, f = _JSON_CASES[case]
    changed = dataclasses.replace(f, timestamp=f.timestamp + 1000,
                                  readings=tuple(dataclasses.replace(x, value=x.value * 3) for x in f.readings))
    with tkcore.Compressor(precision) as c, Sender(next(_ctx)) as s, \
            Receiver(next(_ctx), precision=precision) as as_dicts, \
            Receiver(next(_ctx), precision=precision) as as_text:
        # A full packet, a heartbeat and a diff: each road writes its own fact.
        packets = [s.send(c, 9, f), s.send(c, 9, f), s.send(c, 9, changed), b"\x7f"]
        want = as_dicts.receive_many(packets)
        got = as_text.receive_json(packets)
        assert isinstance(want[0], dict)
        for w, g in zip(want, got):
            if isinstance(w, dict):
                assert g == json.dumps(w, ensure_ascii=False, separators=(",", ":"))
            else:  # refused alike
                assert isinstance(g, tkcore.PacketError) and g.code == w.code
