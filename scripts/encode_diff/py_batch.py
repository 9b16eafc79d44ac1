"""The Python module's batch send, same stream of facts for two builds."""
import random, struct, sys, json
from brindlecrest.tkcore._api import Compressor, Sender, Receiver
seed = int(sys.argv[1]); out = open(sys.argv[2], "w")
rng = random.Random(seed)
def s(b): return struct.pack(">I", len(b)) + b
SEP = b";|>:.&#@\\\" /"
def text(n):
    k = rng.random()
    if k < 0.4: b = bytes(rng.choice(b"abcXYZ0189" + SEP) for _ in range(rng.randint(0, n)))
    elif k < 0.7: b = "".join(rng.choice(["a", "\u00e9", "\u20ac", "\U0001D11E", "|", ">"]) for _ in range(rng.randint(0, n // 2))).encode()
    else: b = bytes(rng.randrange(1, 128) for _ in range(rng.randint(0, n)))
    return b
counts = {}
for prec in (0, 2, 4, 9, 18):
    comp = Compressor(prec, unit_aliases={"Cel": "C", "odd": "a|b>c", "kPa": "k:P"}, state_aliases={"OK": "1", "bad": "b;d"})
    snd = Sender(500 + prec + 20 * seed)
    units = [text(10) for _ in range(150)] + [b"Cel", b"odd", b"kPa", b"", b"unknown"]
    srcs = [(i + 1, text(16), text(5), [[(text(8), rng.choice([b"OK", b"bad", text(4)]), rng.choice(units)) for _ in range(rng.choice([0, 1, 3, 6, 6, 20, 140]))] for _ in range(rng.choice([1, 2, 3, 40]))]) for i in range(30)]
    vals = {}
    for rnd in range(60):
        items = []
        for _ in range(rng.choice([1, 7, 64, 200])):
            aid, sid, sst, tmpls = rng.choice(srcs)
            ti = rng.randrange(len(tmpls)) if rng.random() < 0.3 else 0
            rs = []
            for j, (a, b, u) in enumerate(tmpls[ti]):
                k = (aid, ti, j)
                v = vals.get(k, 10.0)
                r = rng.random()
                v = v if r < 0.4 else (0.0 if r < 0.5 else (rng.choice([1, 61, 62, 3843, 3844, 123456.789, -0.001]) if r < 0.7 else v + rng.uniform(-50, 50)))
                vals[k] = v
                rs.append(s(a) + s(b) + struct.pack(">d", v) + s(u))
            extra = None if rng.random() < 0.5 else text(30)
            f = s(sid) + s(sst) + struct.pack(">dI", 1.7e12 + rnd * 1000, len(rs)) + b"".join(rs) + \
                (struct.pack(">I", 0xFFFFFFFF) if extra is None else s(extra)) + struct.pack(">II", 0xFFFFFFFF, 0xFFFFFFFF)
            items.append((aid, f))
        try:
            sent = snd.send_batch(comp, items, rng.random() < 0.05)
            for p in sent:
                counts["packet" if p else "empty"] = counts.get("packet" if p else "empty", 0) + 1
                out.write(p.hex() + "\n")
            out.write("errors %s\n" % sorted((i, type(e).__name__, str(e)) for i, e in sent.errors.items()))
        except Exception as e:
            counts["raised"] = counts.get("raised", 0) + 1
            out.write("raised %s %s\n" % (type(e).__name__, e))
print(json.dumps(counts))
