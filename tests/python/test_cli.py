"""The operators' tool, run as `python3 -m brindlecrest.tkcore` on small fixtures."""
import base64
import json
import os
import subprocess
import sys
from pathlib import Path

GOLDEN = Path(__file__).resolve().parent.parent / "data" / "golden"


def tkcore(*args, stdin=""):
    """The tool's exit status, stdout and stderr as text; stdin as text or bytes."""
    raw = stdin if isinstance(stdin, bytes) else stdin.encode()
    run = subprocess.run([sys.executable, "-m", "brindlecrest.tkcore", *args], input=raw, capture_output=True,
                         timeout=60)
    return subprocess.CompletedProcess(run.args, run.returncode, run.stdout.decode("utf-8", "replace"),
                                       run.stderr.decode("utf-8", "replace"))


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
    good = [json.dumps(f) for f in FACTS]
    # A line whose fields have the wrong type, a NaN value and bad JSON among good lines:
    # the good lines of the same batch still travel.
    bad_type = json.dumps(dict(FACTS[0], source_id=5))
    nan_value = json.dumps(dict(FACTS[0], readings=[["t", "OK", float("nan"), "Cel"]]))
    enc = tkcore("encode", "--ctx", "21", "--aid", "3",
                 stdin="\n".join([good[0], "{oops", bad_type, good[1], nan_value, "[]", good[2]]) + "\n")
    assert enc.returncode == 1
    errors = enc.stderr.splitlines()
    assert [e.split(": ", 2)[1] for e in errors] == ["<stdin>:2", "<stdin>:3", "<stdin>:5", "<stdin>:6"], errors
    assert "source_id" in errors[1] and "finite" in errors[2]
    packets = enc.stdout.split()
    assert len(packets) == 3
    # Base64 errors, a damaged packet and a non-ASCII line: reported, and decoding goes on.
    stdin = (packets[0] + "\n!!\n" + packets[0][:-4] + "AAA=\nz\u00fcrich\n" + packets[1] + "\n").encode()
    stdin += b"\xff\xfe\n" + packets[2].encode() + b"\n"
    dec = tkcore("decode", "--ctx", "22", stdin=stdin)
    assert dec.returncode == 1
    assert "<stdin>:2: not Base64" in dec.stderr and "<stdin>:3:" in dec.stderr and "crc_mismatch" in dec.stderr
    assert "<stdin>:4: not Base64" in dec.stderr and "<stdin>:6: not Base64" in dec.stderr
    assert len(dec.stdout.splitlines()) == 3
    assert "Traceback" not in enc.stderr + dec.stderr


def test_decode_names_the_source_to_resynchronise():
    enc = tkcore("encode", "--ctx", "23", "--aid", "9", stdin=json.dumps(FACTS[0]) + "\n" + json.dumps(FACTS[1]) + "\n")
    diff_only = enc.stdout.split()[1] + "\n"
    dec = tkcore("decode", "--ctx", "24", stdin=diff_only)
    assert dec.returncode == 1
    assert "source 7" in dec.stderr and "apply_failed" in dec.stderr


def test_files_and_stdin_everywhere(tmp_path):
    facts = tmp_path / "facts.jsonl"
    facts.write_text("".join(json.dumps(f) + "\n" for f in FACTS))
    enc = tkcore("encode", "--ctx", "25", str(facts))
    assert enc.returncode == 0, enc.stderr
    packets = tmp_path / "packets.txt"
    packets.write_text(enc.stdout)
    dec = tkcore("decode", "--ctx", "26", str(packets), "-", stdin="")
    assert dec.returncode == 0 and len(dec.stdout.splitlines()) == 4
    missing = tkcore("decode", "--ctx", "27", str(tmp_path / "none.txt"), str(packets))
    assert missing.returncode == 1 and "none.txt: cannot read" in missing.stderr
    assert len(missing.stdout.splitlines()) == 4
    # inspect: a file of one Base64 line (what encode writes), a raw file, stdin raw and as text.
    one = tmp_path / "one.b64"
    one.write_text(enc.stdout.split()[0] + "\n")
    raw = base64.b64decode(enc.stdout.split()[0])
    (tmp_path / "one.bin").write_bytes(raw)
    for args, stdin in [((str(one),), ""), ((str(tmp_path / "one.bin"),), ""), (("-",), raw), ((), raw),
                        (("-",), enc.stdout.split()[0] + "\n")]:
        got = tkcore("inspect", *args, stdin=stdin)
        assert got.returncode == 0 and "kind          full (cmd 63" in got.stdout, (args, got.stderr)


def test_registry_files_that_do_not_read(tmp_path):
    cases = {
        "sig_number.json": b'{"aid": "7", "templates": {"24": {"sig": 5}}}',
        "deep.json": b"[" * 100000 + b"]" * 100000,
        "not_json.json": b"\xff{",
        "templates_list.json": b'{"templates": [1, 2]}',
    }
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
    got = tkcore("registry", *(str(tmp_path / n) for n in cases))
    assert got.returncode == 1, got.stderr
    assert "Traceback" not in got.stderr
    assert len(got.stderr.splitlines()) == len(cases) and "not a registry file" in got.stderr
    # The array form that registry files may use.
    (tmp_path / "array.json").write_text(json.dumps(["7", {"24": ["N1.OK.{TS}|T1>\x01:\x01|", ["T0suQ2Vs", "eUc="]]}]))
    arr = tkcore("registry", str(tmp_path / "array.json"))
    assert arr.returncode == 0, arr.stderr
    assert "N1.OK.{TS}|T1>{v0}:{v1}|" in arr.stdout and 'v1   "yG"' in arr.stdout


def test_usage_and_exit_codes():
    assert tkcore("registry").returncode == 2
    assert tkcore("registry", "/nonexistent/7.json").returncode == 1  # bad data, not usage
    assert tkcore("encode", "--unit-alias", "nokey", stdin="").returncode == 2
    assert tkcore("encode", "--precision", "19", stdin="").returncode == 2
    assert tkcore("decode", "--ctx", "-1", stdin="").returncode == 2
    assert tkcore("frobnicate").returncode == 2
    assert tkcore("inspect", "not a packet!").returncode == 2
    assert tkcore("inspect", "-", stdin="AAAA").returncode == 1  # a packet too short is bad data
    version = tkcore("--version")
    assert version.returncode == 0 and "brindlecrest_tkcore/" in version.stdout
    for sub in ("encode", "decode", "registry"):
        assert "--registry" in tkcore(sub, "--help").stdout
    assert '"readings"' in tkcore("encode", "--help").stdout  # the input fields are documented


def test_a_closed_pipe_is_not_a_failure():
    lines = "".join(json.dumps(dict(FACTS[0], aid=i)) + "\n" for i in range(3000))
    run = subprocess.run(f"{sys.executable} -m brindlecrest.tkcore encode | head -1", shell=True, input=lines,
                         capture_output=True, text=True, timeout=60, executable="/bin/bash",
                         env=dict(os.environ, SHELLOPTS="pipefail"))
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""


def test_every_option_says_what_it_does_and_its_default():
    import argparse

    from brindlecrest.tkcore.cli import parser

    root = parser()
    subs = next(a for a in root._actions if isinstance(a, argparse._SubParsersAction))
    assert {"inspect", "encode", "decode", "registry", "send", "receive", "drill", "status",
            "repartition"} <= set(subs.choices)
    missing = []
    for name, sub in subs.choices.items():
        for action in sub._actions:
            if isinstance(action, argparse._HelpAction) or action.help == argparse.SUPPRESS:
                continue
            if not action.help or "default" not in action.help:
                missing.append(f"{name} {'/'.join(action.option_strings) or action.dest}")
    assert missing == []


def test_a_source_out_of_template_ids_is_named_and_its_known_templates_still_travel(tmp_path):
    """Every new sensor name is a new fixed part, so a new template: ids 24
    to 255 give 232; the 233rd is named for what it is. Facts whose fixed
    part the source already has still travel; a line with a separator in its
    state, or a long changed value, is not blamed on the template ids."""
    def line(sensor, value=1.5, state="OK"):
        return json.dumps({"aid": 9, "source_id": "box", "state": state, "timestamp": 1700000000000,
                           "readings": [[sensor, "OK", value, "Cel"]]})
    lines = [line(f"s{i}") for i in range(234)] + [line("s0", 2.5), line("s1", state="a|b")]
    enc = tkcore("encode", "--ctx", "31", "--registry", str(tmp_path / "reg"), stdin="\n".join(lines) + "\n")
    assert enc.returncode == 1
    errors = enc.stderr.splitlines()
    assert [e.split(": ", 2)[1] for e in errors] == ["<stdin>:233", "<stdin>:234", "<stdin>:236"], errors
    assert all("source 9 has run out of template ids" in e and "24 to 255" in e for e in errors[:2])
    assert "template ids" not in errors[2] and "does not split" in errors[2]
    packets = [base64.b64decode(p) for p in enc.stdout.split()]
    assert len(packets) == 233 and packets[-1][0] == 170  # s0 again: a diff of its known template
