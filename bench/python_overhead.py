"""What brindlecrest.tkcore adds per call over calling the exports through
ctypes by hand, doing the same work (the same request bytes in, the same
result out: bytes, a str, or the answer parsed by json.loads).

    PYTHONPATH=build/lib /usr/bin/python3 bench/python_overhead.py
"""
import base64
import ctypes
import json
import statistics
import time

from brindlecrest import tkcore
from brindlecrest.tkcore._native import lib

ROUNDS, CALLS = 7, 20000


def per_call(fn) -> float:
    times = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        for _ in range(CALLS):
            fn()
        times.append((time.perf_counter() - t) / CALLS * 1e6)
    return statistics.median(times)


def main() -> None:
    fact = tkcore.Fact("env7", "OK", 1700000000.0, [tkcore.Reading(f"r{i}", "OK", 21.5 + i, "Cel") for i in range(6)])
    comp = tkcore.Compressor(4, seconds_autoscale=True)
    data = fact.to_bytes()
    buf = ctypes.create_string_buffer(1 << 16)

    def raw_compress():
        data = fact.to_bytes()
        n = lib.bc_compress_fact_v1(comp.handle, data, len(data), buf, len(buf))
        return buf.raw[:n].decode()

    sender = tkcore.Sender(900)
    text = comp.compress(fact)
    raw_request = json.dumps({"ctx_id": 901, "raw_input": "7;" + text, "strategy": ""}).encode()
    sender.send_text("7;" + text)
    lib.bc_fusion_run_json_v1(raw_request, len(raw_request), buf, len(buf))

    def raw_send_text():
        request = json.dumps({"ctx_id": 901, "raw_input": "7;" + text, "strategy": ""}).encode()
        n = lib.bc_fusion_run_json_v1(request, len(request), buf, len(buf))
        return buf.raw[:n]

    full = sender.send_text("7;" + text, force_full=True)
    packet = sender.send_text("7;" + text)
    receiver = tkcore.Receiver(902)
    receiver.receive(full)
    full_request = b'{"ctx_id":903,"packet_b64":"' + base64.b64encode(full) + b'"}'
    lib.bc_fusion_decompress_json_v1(full_request, len(full_request), buf, len(buf))

    def raw_receive():
        request = b'{"ctx_id":903,"packet_b64":"' + base64.b64encode(packet) + b'"}'
        n = lib.bc_fusion_decompress_json_v1(request, len(request), buf, len(buf))
        return json.loads(buf.raw[:n])

    raw_receive()
    rows = [
        ("Compressor.compress", per_call(lambda: comp.compress(fact)), per_call(raw_compress)),
        ("Sender.send_text (heartbeat)", per_call(lambda: sender.send_text("7;" + text)), per_call(raw_send_text)),
        ("Receiver.receive (heartbeat)", per_call(lambda: receiver.receive(packet)), per_call(raw_receive)),
    ]
    print(f"{'call':32} {'package µs':>11} {'ctypes µs':>10} {'added µs':>9}")
    for name, pkg, raw in rows:
        print(f"{name:32} {pkg:11.2f} {raw:10.2f} {pkg - raw:9.2f}")


if __name__ == "__main__":
    main()
