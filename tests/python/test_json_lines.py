"""The sender's native reader of JSON fact lines: what it takes it reads
exactly as the Python reader does, packets included, and everything else it
leaves to that reader."""
import json
import math
import random

import pytest

from brindlecrest.tkcore import Compressor, Fact, Reading, Sender
from brindlecrest.tkcore._json_facts import aid_and_fact
from brindlecrest.tkcore._native import native

_ctx = iter(range(60_000, 70_000))


def _readings(n, rng):
    units = ["Cel", "%RH", "hPa", "m/s2", "kWh", "V", "µg/m³", "1"]
    out = []
    for i in range(n):
        value = rng.choice([rng.randint(-10**6, 10**6), round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)),
                            rng.uniform(-1, 1) * 10 ** rng.randint(-300, 300), 0, 2**53, -(2**53), 0.1, 5e-324])
        out.append([f"s{i}", rng.choice(["ok", "OK", "WARN", "фон"]), value, rng.choice(units)])
    return out


def _real_lines():
    """Lines as senders are given them: location texts, 1 to 40 readings,
    integers and floats, unicode and escapes, optional fields left out or
    null, fields the reader does not know."""
    rng = random.Random(7)
    objs = [
        {"aid": 1, "source_id": "env-1", "state": "ok", "timestamp": 1_700_000_000_000,
         "readings": [["t", "ok", 21.5, "Cel"]]},
        {"source_id": "env-2", "state": "ok", "timestamp": 1_700_000_000.25, "readings": []},
        {"source_id": "x", "state": "", "timestamp": 0},
        {"aid": 4294967295, "source_id": "büro 3 — nord ☃ 𝄞", "state": "WARN", "timestamp": -1.5e9,
         "readings": [["t", "ok", -0.0, "Cel"], ["h", "ok", -0, "%"]], "extra_text": "Halle 7, Tor \"B\"\\",
         "extra_link": "https://x.y/ü?a=1&b=2", "extra_blob": "\u0000\u001f\u2028"},
        {"aid": 0, "source_id": "s", "state": "s", "timestamp": 1, "extra_text": None, "extra_link": None,
         "location": {"lat": 52.5, "lon": 13.4, "tags": ["a", {"b": [1, 2.5e-3, None, True, False]}]},
         "seq": 123456789012345678901234567890, "note": "x" * 300},
    ]
    for n in (1, 2, 6, 17, 40):
        objs.append({"aid": rng.randint(0, 2**32 - 1), "source_id": f"dev{n}", "state": "ok",
                     "timestamp": BASE + n, "readings": _readings(n, rng),
                     **({"extra_text": f"Raum {n}, Etage {n % 4}"} if n % 2 else {})})
    lines = [json.dumps(o).encode() for o in objs]
    lines += [json.dumps(o, ensure_ascii=False, indent=1).replace("\n", " ").encode() for o in objs[3:5]]
    lines += [
        b'  {"timestamp":1e3,"state":"a","source_id":"\\u00fc\\ud834\\udd1e\\/","readings":[["a","b",1E-5,"c"]]}\r',
        b'{"source_id":"a","state":"b","timestamp":12.5,"readings":[["a","b",123456789.123456789,"c"]],"aid":9}',
    ]
    return lines


BASE = 1_700_000_000_000


@pytest.mark.parametrize("default_aid", [None, 77])
def test_real_lines_read_natively_as_the_python_reader_reads_them(default_aid):
    lines = _real_lines()
    got = native._read_facts(lines, default_aid)
    for line, item in zip(lines, got):
        if default_aid is None and b'"aid"' not in line:
            assert item is None, line  # no source: the Python reader says so
            continue
        aid, fact = aid_and_fact(line, default_aid)
        assert item == (aid, fact.to_bytes()), line


@pytest.mark.parametrize("precision,aliases", [(4, {}), (0, {"Cel": "C", "ok": "1"}), (9, {})])
def test_binary_facts_give_the_packets_of_their_facts(precision, aliases):
    """A batch of binary facts read from lines, and the same batch of Fact
    objects, on two senders from the same start: byte-equal packets, the
    diffs and heartbeats of later rounds included."""
    units = {k: v for k, v in aliases.items() if k == "Cel"}
    states = {k: v for k, v in aliases.items() if k == "ok"}
    rng = random.Random(precision)
    lines = []
    for rnd in range(3):
        for aid in range(1, 8):
            readings = [["t", "ok", round(20 + rnd * (aid % 2) / 10, 2), "Cel"], ["h", "ok", 40 + aid, "%"]]
            if aid == 7:  # many readings, values the precision carries
                readings += [[f"x{i}", "ok", rng.choice([rng.randint(-10**6, 10**6), rng.uniform(-1e6, 1e6)]),
                              "m/s2"] for i in range(38)]
            lines.append(json.dumps({"aid": aid, "source_id": f"s{aid}", "state": "ok",
                                     "timestamp": BASE + rnd * 1000, "readings": readings}).encode())
    with Compressor(precision, seconds_autoscale=True, unit_aliases=units, state_aliases=states) as c:
        native_tx, python_tx = Sender(next(_ctx)), Sender(next(_ctx))
        for rnd in range(3):
            batch = lines[rnd * 7:(rnd + 1) * 7]
            binary = native._read_facts(batch, None)
            objects = [aid_and_fact(line, None) for line in batch]
            a = native_tx.send_batch(c, binary)
            b = python_tx.send_batch(c, objects)
            assert list(a) == list(b) and {i: str(e) for i, e in a.errors.items()} == \
                {i: str(e) for i, e in b.errors.items()}
            assert all(a)


# Lines the native reader must leave to the Python one: some the Python
# reader refuses, some it takes in its own way.
_UNUSUAL = [
    b'not json',
    b'{"source_id":"a","state":"b","timestamp":1',
    b'{"source_id":"a","state":"b","timestamp":1} x',
    b'[1, 2]',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":1,"aid":2}',
    b'{"source_id":"a","source_id":"b","state":"b","timestamp":1}',
    b'{"source_id":"a","state":"b","timestamp":1,"extra_text":null,"extra_text":"x"}',
    b'{"source_id":"a","state":"b","timestamp":NaN}',
    b'{"source_id":"a","state":"b","timestamp":Infinity}',
    b'{"source_id":"a","state":"b","timestamp":-Infinity}',
    b'{"source_id":"a","state":"b","timestamp":1e400}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":[["a","b",1e309,"c"]]}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":[["a","b",9007199254740993,"c"]]}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":[["a","b",' + b'9' * 5000 + b',"c"]]}',
    b'{"source_id":"a","state":"b","timestamp":1,"x":' + b'9' * 5000 + b'}',
    b'{"source_id":"a","state":"b","timestamp":1,"x":' + b'[' * 5000 + b']' * 5000 + b'}',
    b'{"source_id":"a","state":"b","timestamp":1e-400}',
    b'{"source_id":"\\ud800","state":"b","timestamp":1}',
    b'{"source_id":"\\udc00x","state":"b","timestamp":1}',
    b'{"source_id":"\xff","state":"b","timestamp":1}',
    b'{"source_id":"\xed\xa0\x80","state":"b","timestamp":1}',
    b'\xef\xbb\xbf{"source_id":"a","state":"b","timestamp":1}',
    b'{"source_id":"a","state":"b","timestamp":1}\x0c',
    b'{"source_id":1,"state":"b","timestamp":1}',
    b'{"source_id":"a","state":"b","timestamp":true}',
    b'{"source_id":"a","state":"b","timestamp":"1"}',
    b'{"source_id":"a","state":"b"}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":null}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":{}}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":[["a","b",1]]}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":[["a","b",true,"c"]]}',
    b'{"source_id":"a","state":"b","timestamp":1,"readings":[{"sensor_id":"a","state":"b","value":1,"unit":"c"}]}',
    b'{"source_id":"a","state":"b","timestamp":1,"extra_link":5}',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":true}',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":1.0}',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":-1}',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":4294967296}',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":null}',
    b'{"source_id":"a","state":"b","timestamp":1,"aid":"1"}',
]


def _python_read(line, default_aid):
    try:
        return aid_and_fact(line.decode("utf-8", "replace"), default_aid)
    except RecursionError:
        return "nested too deeply"
    except ValueError as e:
        return str(e)


# Of those, the ones the Python reader takes (given a default aid): a
# duplicate field's last value, a lone surrogate (refused later, when sent),
# bytes that are not UTF-8 replaced, an integer beyond 2^53 rounded, an
# underflow to 0, a reading written as an object.
_TAKEN = [4, 5, 6, 12, 16, 17, 18, 19, 20, 31]


@pytest.mark.parametrize("default_aid", [None, 5])
def test_unusual_lines_go_to_the_python_reader(default_aid):
    assert native._read_facts(_UNUSUAL, default_aid) == [None] * len(_UNUSUAL)
    taken = [i for i, line in enumerate(_UNUSUAL) if not isinstance(_python_read(line, default_aid), str)]
    assert taken == (_TAKEN if default_aid is not None else [4])


def _mutations(rng, line):
    b = bytearray(line)
    kind = rng.randrange(5)
    if kind == 0:
        for _ in range(rng.randint(1, 3)):
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del b[rng.randrange(len(b)):]
    elif kind == 2:
        i = rng.randrange(len(b))
        b[i:i] = rng.choice([b'"', b'\\', b',', b'{', b']', b'-', b'e', b'0', b'\\u', b'\xc3', b'null', b'1e999'])
    elif kind == 3:
        i, j = sorted(rng.randrange(len(b)) for _ in range(2))
        b[i:j] = b""
    else:
        b = bytearray(rng.randbytes(rng.randint(0, 60)))
    return bytes(b)


def test_damaged_lines_never_crash_and_what_is_taken_is_read_exactly():
    """Bit flips, cuts, stray bytes and noise: the native reader takes a
    line only where the Python reader gives the very same fact."""
    rng = random.Random(29)
    seeds = _real_lines()
    lines = [_mutations(rng, rng.choice(seeds)) for _ in range(20_000)]
    taken = 0
    for start in range(0, len(lines), 1000):
        batch = lines[start:start + 1000]
        for line, item in zip(batch, native._read_facts(batch, 3)):
            if item is not None:
                taken += 1
                aid, fact = _python_read(line, 3)
                assert item == (aid, fact.to_bytes()), line
    assert taken > 1000  # a fair share of the damage leaves valid JSON


@pytest.mark.parametrize("data,error", [
    (b"", "cut short"),
    (Fact("a", "b", 1.0, []).to_bytes()[:-1], "cut short"),
    (Fact("a", "b", 1.0, []).to_bytes() + b"\0", "bytes after the fact"),
    (b"\0\0\0\x01\xff" + Fact("a", "b", 1.0, []).to_bytes()[5:], "not valid UTF-8"),
    (Fact("a", "b", 1.0, []).to_bytes()[:18] + b"\x7f\xff\xff\xff" + b"\xff" * 12, "reading count"),
    (Fact("a", "b", math.nan, []).to_bytes(), "not finite"),
    (Fact("a", "b", 1.0, [Reading("t", "ok", 1e300, "C")]).to_bytes(), "too large to travel"),
])
def test_send_batch_refuses_bad_binary_facts_and_sends_nothing(data, error):
    with Compressor(4) as c:
        sender = Sender(next(_ctx))
        good = Fact("a", "b", 1.0, [Reading("t", "ok", 1.5, "C")]).to_bytes()
        with pytest.raises(ValueError, match=error) as e:
            sender.send_batch(c, [(1, good), (2, data)])
        assert "items[1]" in str(e.value)
        # Nothing was sent: the first fact still goes out full.
        assert sender.send_batch(c, [(1, good)])[0][0] == 63
