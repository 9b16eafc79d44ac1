"""The operators' tool, run as `python3 -m brindlecrest.tkcore` on small fixtures."""
import base64
import json
import subprocess
import sys
from pathlib import Path

GOLDEN = Path(__file__).resolve().parent.parent / "data" / "golden"


def tkcore(*args, stdin=""):
    return subprocess.run([sys.executable, "-m", "brindlecrest.tkcore", *args], input=stdin,
                          capture_output=True, text=True, timeout=60)


FACTS = [
    {"aid": 7, "source_id": "env1", "state": "OK", "timestamp": 1700000000 + 5 * i,
     "readings": [{"sensor_id": "t", "state": "OK", "value": v, "unit": "Cel"}, ["h", "OK", 45.5, "%RH"]]}
    for i, v in enumerate([21.5, 21.6, 21.6, 21.75])
]


def test_inspect_golden_packets():
    full = tkcore("inspect", str(GOLDEN / "one_reading_full.bin"))
    assert full.returncode == 0, full.stderr
    assert "kind          full (cmd 63" in full.stdout
    assert 'text          "N1.OK.AYvP5WgA|T1>OK.Cel:yG|"' in full.stdout
    diff_hex = (GOLDEN / "one_reading_diff.bin").read_bytes().hex()
    diff = tkcore("inspect", diff_hex)
    assert "changes       1 (mask of 1 bytes)" in diff.stdout and 'value 1     "z5"' in diff.stdout
    beat = tkcore("inspect", base64.b64encode((GOLDEN / "one_reading_heartbeat.bin").read_bytes()).decode())
    assert "heartbeat" in beat.stdout and "CRC-16        ok" in beat.stdout
    broken = (GOLDEN / "one_reading_heartbeat.bin").read_bytes()[:-1] + b"\x00"
    bad = tkcore("inspect", broken.hex())
    assert bad.returncode == 1 and "CRC-16        MISMATCH" in bad.stdout
    assert tkcore("inspect", "not a packet!").returncode == 2


def test_encode_decode_round_trip_with_registry(tmp_path):
    lines = "\n".join(json.dumps(f) for f in FACTS) + "\n"
    enc = tkcore("encode", "--ctx", "11", "--seconds-autoscale", "--registry", str(tmp_path / "s"), stdin=lines)
    assert enc.returncode == 0, enc.stderr
    packets = enc.stdout.split()
    assert [base64.b64decode(p)[0] for p in packets] == [63, 170, 127, 170]
    dec = tkcore("decode", "--ctx", "12", "--registry", str(tmp_path / "r"), stdin=enc.stdout)
    assert dec.returncode == 0, dec.stderr
    facts = [json.loads(line) for line in dec.stdout.splitlines()]
    assert [f["s1_v"] for f in facts] == [21.5, 21.6, 21.6, 21.75]
    assert all(f["s2_u"] == "%RH" and f["id"] == "env1" for f in facts)
    # The registry subcommand shows the sender's template readably.
    reg = tkcore("registry", "--root", str(tmp_path / "s"), "7")
    assert reg.returncode == 0, reg.stderr
    assert "env1.OK.{TS}|t>{v0}:{v1}|h>{v2}:{v3}|" in reg.stdout
    assert 'v1   "UA4"' in reg.stdout  # 217500: 21.75 at four decimals, in base62
    file_form = tkcore("registry", str(tmp_path / "s" / "00" / "00" / "7.json"))
    assert file_form.stdout.split("\n", 1)[1] == reg.stdout.split("\n", 1)[1]


def test_bad_lines_are_reported_and_the_run_goes_on():
    enc = tkcore("encode", "--ctx", "21", "--aid", "3", stdin=json.dumps(FACTS[0]) + "\n{oops\n" + json.dumps(FACTS[1]) + "\n")
    assert enc.returncode == 1
    assert "line 2:" in enc.stderr
    packets = enc.stdout.split()
    assert len(packets) == 2
    dec = tkcore("decode", "--ctx", "22", stdin=packets[0] + "\n!!\n" + packets[0][:-4] + "AAA=\n" + packets[1] + "\n")
    assert dec.returncode == 1
    assert "line 2: not Base64" in dec.stderr and "line 3: CRC16 mismatch" in dec.stderr
    assert len(dec.stdout.splitlines()) == 2


def test_usage_errors():
    assert tkcore("registry").returncode == 2
    assert tkcore("registry", "/nonexistent/7.json").returncode == 2
    assert tkcore("encode", "--unit-alias", "nokey", stdin="").returncode == 2
    assert tkcore("frobnicate").returncode == 2
