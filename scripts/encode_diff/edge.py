"""Targeted cases logged for an old/new comparison, plus oracle checks that
need no second build (UTF-8 acceptance against Python's decoder)."""
import base64
import ctypes
import json
import random
import struct
import sys

lib = ctypes.CDLL(sys.argv[1])
logf = open(sys.argv[2], "w")
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
rng = random.Random(seed)
lib.bc_compress_fact_v1.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                    ctypes.c_size_t]
for name in ["bc_auto_decompose_input", "bc_fusion_run_json_v1", "bc_fusion_decompress_json_v1",
             "bc_pipeline_batch_v1"]:
    getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
for name in ["bc_fusion_state_apply_v1", "bc_fusion_state_receive_apply_v1"]:
    getattr(lib, name).argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                   ctypes.c_size_t]
lib.bc_compressor_create_v1.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
lib.bc_compressor_create_v1.restype = ctypes.c_uint64
lib.bc_fusion_state_create_v1.restype = ctypes.c_uint64
BUF = ctypes.create_string_buffer(1 << 22)
COUNTS = {}
ORACLE_FAIL = []


def call(fn, *args):
    n = fn(*args, BUF, len(BUF))
    return n, (BUF.raw[:n] if n > 0 else b"")


def log(tag, n, data):
    COUNTS[tag] = COUNTS.get(tag, 0) + 1
    logf.write("%s %d %s\n" % (tag, n, data.hex()))


def s(b):
    return struct.pack(">I", len(b)) + b


def fact(src, state, t, readings, extras=(None, None, None)):
    out = s(src) + s(state) + struct.pack(">d", t) + struct.pack(">I", len(readings))
    for sid, sst, v, unit in readings:
        out += s(sid) + s(sst) + struct.pack(">d", v) + s(unit)
    for e in extras:
        out += struct.pack(">I", 0xFFFFFFFF) if e is None else s(e)
    return out


def config(precision, units=(), states=()):
    out = struct.pack(">IB", precision, 0) + struct.pack(">I", len(units))
    for k, v in units:
        out += s(k) + s(v)
    out += struct.pack(">I", len(states))
    for k, v in states:
        out += s(k) + s(v)
    return out


def valid(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


plain = lib.bc_compressor_create_v1(config(4), 13)

# 1. UTF-8 acceptance: every length 0..40, a bad or multi-byte sequence at
# every position, in each text field of a fact.
BAD = [b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc0\xaf", b"\xc1\xbf", b"\xed\xa0\x80",
       b"\xff", b"\xfe", b"\xf5\x80\x80\x80", b"\xf4\x90\x80\x80", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf"]
GOOD = ["\u00e9".encode(), "\u20ac".encode(), "\U0001D11E".encode(), b"\x7f", b"\x00", "\U0010FFFF".encode(),
        "\ud7ff".encode()]
utf8_cases = 0
for n in range(0, 41):
    for pos in range(0, n + 1):
        for seq in BAD + GOOD:
            if pos + len(seq) > max(n, len(seq)):
                continue
            body = (b"a" * pos + seq + b"b" * n)[:max(n, pos + len(seq))]
            for field in range(5):
                parts = [b"S", b"OK", b"T", b"OK", b"m", b"x"]
                if field == 4:
                    f = fact(b"S", b"OK", 1.7e12, [(b"T", b"OK", 1.0, b"m")], (body, None, None))
                else:
                    parts[[0, 1, 2, 4][field]] = body
                    f = fact(parts[0], parts[1], 1.7e12, [(parts[2], parts[3], 1.0, parts[4])])
                r, txt = call(lib.bc_compress_fact_v1, plain, f, len(f))
                utf8_cases += 1
                if (r > 0) != valid(body):
                    ORACLE_FAIL.append(("utf8", field, body.hex(), r))
                log("u8", r, txt)
            # the decomposer's own check on raw text
            t = b"S.OK.AAAAAAAA|T>OK.m:1|&" + body + b"|"
            r, out = call(lib.bc_auto_decompose_input, t, len(t))
            if (r > 0) != valid(t):
                ORACLE_FAIL.append(("decompose-utf8", body.hex(), r))
            log("u8d", r, out)

# 2. Several compressors taking turns on one thread's unit cache, with a pool
# of units far larger than the cache (many share a slot), in batches and
# single facts.
comps = [plain]
for k in range(4):
    units = [(("u%d" % i).encode(), ("U%d_%d" % (k, i)).encode()) for i in range(0, 60, k + 1)]
    states = [(b"ok", ("k%d" % k).encode())] if k % 2 else []
    h = lib.bc_compressor_create_v1(config(k * 4, units, states), len(config(k * 4, units, states)))
    comps.append(h)
pool = [("u%d" % i).encode() for i in range(500)] + [("u%d/s" % i).encode() for i in range(50)] + \
       [b"m/s2", b"kWh", b"", b"unknown", b"x" * 24, b"x" * 25, b"y" * 23]
for rnd in range(400):
    h = comps[rnd % len(comps)] if rnd % 7 else rng.choice(comps)
    recs = []
    for k in range(rng.choice([1, 3, 20])):
        readings = [(b"s%d" % j, b"ok", rng.uniform(-100, 100), rng.choice(pool[: rng.choice([3, 130, 557])]))
                    for j in range(rng.choice([1, 3, 6, 10]))]
        f = fact(b"src%d" % (k % 5), b"ok", 1.7e12 + rnd, readings)
        r, txt = call(lib.bc_compress_fact_v1, h, f, len(f))
        log("ucomp", r, txt)
        recs.append(struct.pack(">IBI", 1 + k % 5, 0, len(f)) + f)
    req = struct.pack(">QQII", h, 555 + (h % 3), len(recs), 0) + b"".join(recs)
    r, resp = call(lib.bc_pipeline_batch_v1, req, len(req))
    log("ubatch", r, resp)

# 3. Fusion-state handles: values that grow, shrink, become empty, reach
# 255/256 bytes, change at index 127/128; templates switching back and forth.
st = lib.bc_fusion_state_create_v1()
rx = lib.bc_fusion_state_create_v1()
sigs = [b"a.b.{TS}|" + b"".join(b"s%d>\x01:\x01|" % i for i in range(n)) for n in (0, 1, 3, 64, 65, 130)]
vals_of = {}
for step in range(6000):
    aid = rng.choice([1, 2, 3, 77])
    sig_i = rng.choice(range(len(sigs))) if rng.random() < 0.2 else (aid + step // 500) % len(sigs)
    sig = sigs[sig_i]
    nv = 2 * sig.count(b"\x01") // 2
    key = (aid, sig_i)
    vals = list(vals_of.get(key, [b"v"] * nv))
    for _ in range(rng.choice([0, 1, 1, 2, 5, 40])):
        if nv == 0:
            break
        i = rng.randrange(nv) if rng.random() < 0.8 else min(nv - 1, rng.choice([126, 127, 128, 129]))
        vals[i] = rng.choice([b"", b"x", b"xy", b"abcdefgh", b"abcdefghi", b"z" * 16, b"z" * 17, b"q" * 255,
                              b"q" * 256, bytes(rng.randrange(256) for _ in range(rng.randint(0, 40))),
                              vals[i] + b"1", vals[i][:-1]])
    vals_of[key] = vals
    rec = struct.pack(">IBI", aid, 1 if rng.random() < 0.02 else 0, len(sig)) + sig + struct.pack(">I", nv) + \
        b"".join(s(v) for v in vals)
    r, out = call(lib.bc_fusion_state_apply_v1, st, rec, len(rec))
    log("apply", r, out)
    if r > 0 and out[0] in (127, 170):
        tid = struct.unpack(">I", out[1:5])[0]
        blen = struct.unpack(">I", out[6:10])[0]
        body = out[10:10 + blen]
        rr = struct.pack(">IBI", aid, out[0], tid) + s(b"AAAAAAAA") + s(body)
        r2, o2 = call(lib.bc_fusion_state_receive_apply_v1, rx, rr, len(rr))
        log("recv", r2, o2)

# 4. Hand-written text facts through the run request: empty fields,
# separators where the converter never puts them, 0/1/many readings.
pieces = [b"", b"a", b">", b":", b".", b";", b"|", b"&", b"@", b"#", b"a>b", b"a>b:c", b">:", b"a>.:", b"\\|",
          b"x>y.z:", b"x>y.z:12", b"\x01", b"\xc3\xa9", b"a:b>c:d"]
for k in range(6000):
    head = rng.choice([b"S.OK.AAAAAAAA", b"S.OK.AAAAAAA" + bytes([65 + k % 3]), b"S.O.K.AAAAAAAA", b"S",
                       b"1;S.OK.AAAAAAAB", b"S.OK.AAAAAAAA>", b".."])
    text = head + b"|" + b"|".join(rng.choice(pieces) + rng.choice(pieces) for _ in range(rng.choice([0, 1, 2, 5])))
    if rng.random() < 0.5:
        text += b"|"
    req = json.dumps({"ctx_id": 4242, "raw_input": text.decode(), "src_aid": 1 + k % 4}).encode()
    r, pkt = call(lib.bc_fusion_run_json_v1, req, len(req))
    log("hrun", r, pkt)
    if r > 0 and pkt[:1] != b"{":
        q = json.dumps({"ctx_id": 4343, "packet_b64": base64.b64encode(pkt).decode()}).encode()
        r2, ans = call(lib.bc_fusion_decompress_json_v1, q, len(q))
        log("hans", r2, ans)

logf.close()
print(json.dumps({"utf8_cases": utf8_cases, "counts": COUNTS, "oracle_failures": len(ORACLE_FAIL),
                  "first_failures": ORACLE_FAIL[:5]}))
