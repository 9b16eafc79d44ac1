"""Differential driver: feeds one seeded stream of facts through the encode
entry points of one library build (compress, decompose, run request, batch,
and the decompress request on every packet) and logs every result, so two
builds' logs can be compared line by line (see run_pair.sh)."""
import base64
import ctypes
import json
import os
import random
import struct
import sys

lib = ctypes.CDLL(sys.argv[1])
seed = int(sys.argv[2])
root = sys.argv[3]
logf = open(sys.argv[4], "w")
scenario = sys.argv[5] if len(sys.argv) > 5 else "mix"
os.makedirs(root, exist_ok=True)

lib.bc_compress_fact_v1.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                    ctypes.c_size_t]
for name in ["bc_auto_decompose_input", "bc_fusion_run_json_v1", "bc_fusion_decompress_json_v1",
             "bc_pipeline_batch_v1"]:
    getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
lib.bc_fusion_state_apply_v1.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                         ctypes.c_size_t]
lib.bc_compressor_create_v1.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
lib.bc_compressor_create_v1.restype = ctypes.c_uint64
lib.bc_fusion_state_create_v1.restype = ctypes.c_uint64

BUF = ctypes.create_string_buffer(1 << 24)
COUNTS = {}


def call(fn, *args):
    n = fn(*args, BUF, len(BUF))
    if n <= 0:
        return n, b""
    return n, BUF.raw[:n]


def log(tag, n, data):
    COUNTS[tag] = COUNTS.get(tag, 0) + 1
    logf.write("%s %d %s\n" % (tag, n, data.hex()))


def s(b):
    return struct.pack(">I", len(b)) + b


rng = random.Random(seed)

# Texts that stress separators, escapes and the word-wise loads.
SEPS = b";|>:.&#@\\\"/ "
UTF8 = ["\u00e9", "\u20ac", "\U0001D11E", "e\u0301", "\u00b0C", "\u03bc"]
INVALID = [b"\x80", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc0\xaf", b"\xed\xa0\x80", b"\xff",
           b"\xf8\x88\x80\x80\x80", b"\xf4\x90\x80\x80"]


def text(maxlen=40, invalid_rate=0.0):
    kind = rng.random()
    n = rng.randint(0, maxlen)
    if kind < 0.25:
        out = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyzAB0123456789") for _ in range(n))
    elif kind < 0.5:
        out = bytes(rng.choice(b"abcXYZ019" + SEPS) for _ in range(n))
    elif kind < 0.7:
        out = "".join(rng.choice(["a", "b", "1"] + UTF8) for _ in range(n // 2)).encode()
    elif kind < 0.95:
        out = bytes(rng.randrange(0, 128) for _ in range(n))
    else:
        out = bytes(rng.randrange(0, 256) for _ in range(n))
    if rng.random() >= invalid_rate * 4:
        out = out.decode("utf-8", "replace").encode()
    if rng.random() < invalid_rate:
        bad = rng.choice(INVALID)
        k = rng.randint(0, len(out))
        out = out[:k] + bad + out[k:]
    return out


def config(precision, autoscale):
    units = [(text(8), text(8)) for _ in range(rng.randint(0, 6))]
    states = [(text(8), text(8)) for _ in range(rng.randint(0, 6))]
    out = struct.pack(">IB", precision, autoscale) + struct.pack(">I", len(units))
    for k, v in units:
        out += s(k) + s(v)
    out += struct.pack(">I", len(states))
    for k, v in states:
        out += s(k) + s(v)
    return out


def value(prev):
    r = rng.random()
    if r < 0.3:
        return prev
    if r < 0.55:
        return prev + rng.choice([-1, 1]) * rng.choice([0.001, 0.1, 1, 7, 100])
    if r < 0.65:
        return 0.0
    if r < 0.8:
        return rng.choice([1e-9, -1e-9, 123456789.123, -98765.4321, 1e15, -1e15, 0.5, 9.99999, 61, 62, 3843, 3844])
    if r < 0.85:
        return rng.choice([float("nan"), float("inf"), -float("inf"), 1e300, -1e300, 5e-324])
    return rng.uniform(-1e6, 1e6)


def fact(src, state, t, readings, extras):
    out = s(src) + s(state) + struct.pack(">d", t) + struct.pack(">I", len(readings))
    for sid, sst, v, unit in readings:
        out += s(sid) + s(sst) + struct.pack(">d", v) + s(unit)
    for e in extras:
        out += struct.pack(">I", 0xFFFFFFFF) if e is None else s(e)
    return out


def run_one(compressor_handle, nsources, facts_total, inval):
    unit_pool = [text(12) for _ in range(rng.randint(1, 200))] + [b"", b"unknown", b"m/s", b"kWh", b"m2", b"degC"]
    sources = []
    for i in range(nsources):
        src = {
            "aid": rng.choice([i + 1, rng.randrange(1, 1 << 32)]),
            "id": text(20, inval),
            "state": text(6, inval),
            "templates": [],
            "t": rng.choice([1.7e12, 1.7e9, 0.0, -5.0, 2.9e14]),
            "vals": {},
            "extra": text(40, inval) if rng.random() < 0.5 else None,
        }
        ntemp = rng.choice([1, 1, 2, 3, 260]) if scenario != "many_templates" else 260
        for _k in range(ntemp):
            nread = rng.choice([0, 1, 1, 2, 3, 6, 6, 7, 17, 130, 600] if scenario != "short" else [0, 1, 2, 3, 6])
            sensors = [(text(10, inval / 4), text(5, inval / 4), rng.choice(unit_pool)) for _ in range(nread)]
            src["templates"].append(sensors)
        sources.append(src)
    batch_records = []
    batch_cut = rng.choice([1, 5, 64, 256])
    for n in range(facts_total):
        src = rng.choice(sources) if rng.random() < 0.7 else sources[n % len(sources)]
        if len(src["templates"]) > 3 and rng.random() < 0.7:
            tmpl_i = n % len(src["templates"])
        else:
            tmpl_i = rng.randrange(len(src["templates"])) if rng.random() < 0.2 else 0
        sensors = src["templates"][tmpl_i]
        src["t"] += rng.choice([0, 1, 1000, 1e-3])
        readings = []
        for j, (sid, sst, unit) in enumerate(sensors):
            key = (tmpl_i, j)
            v = value(src["vals"].get(key, 20.0))
            src["vals"][key] = v
            readings.append((sid, sst, v, unit))
        extra = src["extra"]
        if rng.random() < 0.05:
            extra = text(40, inval)
        link = None if rng.random() < 0.9 else rng.choice([b"https://x.io/a?b=c|d", text(20)])
        blob = None if rng.random() < 0.9 else text(30)
        f = fact(src["id"], src["state"], src["t"], readings, [extra, link, blob])
        strategy = 1 if rng.random() < 0.05 else 0
        nn, txt = call(lib.bc_compress_fact_v1, compressor_handle, f, len(f))
        log("compress", nn, txt)
        if nn > 0 and link is None and blob is None:
            tail = len(txt) - (0 if extra is None else len(extra) + 2)
            head = txt[:tail]
            clean = head.count(b";") == 0 and head.count(b"|") == len(readings) + 1 and \
                head.count(b">") == len(readings) and (extra is None or b";" not in extra)
            COUNTS["marked_eligible" if clean else "marked_fallback"] = \
                COUNTS.get("marked_eligible" if clean else "marked_fallback", 0) + 1
        if nn > 0:
            dn, dec = call(lib.bc_auto_decompose_input, txt, len(txt))
            log("decompose", dn, dec)
            req = json.dumps({"ctx_id": 7000 + seed, "raw_input": txt.decode(), "src_aid": src["aid"],
                              "strategy": "full" if strategy else "", "registry_root": root + "/run"}).encode()
            rn, pkt = call(lib.bc_fusion_run_json_v1, req, len(req))
            log("run", rn, pkt)
            if rn > 0 and pkt[:1] != b"{":
                q = json.dumps({"ctx_id": 8000 + seed, "packet_b64": base64.b64encode(pkt).decode()}).encode()
                an, ans = call(lib.bc_fusion_decompress_json_v1, q, len(q))
                log("answer", an, ans)
        batch_records.append(struct.pack(">IBI", src["aid"], strategy, len(f)) + f)
        if len(batch_records) >= batch_cut or n == facts_total - 1:
            batch_cut = rng.choice([1, 5, 64, 256])
            rootb = (root + "/batch").encode()
            req = struct.pack(">QQII", compressor_handle, 9000 + seed, len(batch_records), len(rootb)) + rootb + \
                b"".join(batch_records)
            bn, resp = call(lib.bc_pipeline_batch_v1, req, len(req))
            log("batch", bn, resp)
            if bn > 0:
                pos = 4
                while pos + 4 <= len(resp):
                    (p,) = struct.unpack(">I", resp[pos:pos + 4])
                    pkt = resp[pos + 4:pos + 4 + p]
                    pos += 4 + p
                    COUNTS["bpacket" if p else "bempty"] = COUNTS.get("bpacket" if p else "bempty", 0) + 1
                    if p:
                        q = json.dumps({"ctx_id": 10000 + seed, "packet_b64": base64.b64encode(pkt).decode()}).encode()
                        an, ans = call(lib.bc_fusion_decompress_json_v1, q, len(q))
                        log("banswer", an, ans)
            batch_records = []


precision = rng.choice(list(range(0, 19)))
cfg = config(precision, rng.choice([0, 1]))
h = lib.bc_compressor_create_v1(cfg, len(cfg))
log("create", h, b"")
if h == 0:
    cfg = struct.pack(">IBII", precision, 0, 0, 0)
    h = lib.bc_compressor_create_v1(cfg, len(cfg))
nsrc = {"mix": 40, "short": 200, "many_templates": 3, "invalid": 20}[scenario]
nfacts = {"mix": 1500, "short": 4000, "many_templates": 900, "invalid": 1500}[scenario]
run_one(h, nsrc, nfacts, 0.08 if scenario == "invalid" else 0.005)
logf.close()
print(json.dumps({"seed": seed, "scenario": scenario, "precision": precision, "counts": COUNTS}))
