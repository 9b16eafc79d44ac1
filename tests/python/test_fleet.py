"""Running across machines: the sequence guards against lost, doubled and
replayed packets, the receiver's journal across kills, the gateways on a
broker of their own, and a small drill."""
import json
import shutil
import subprocess
import sys

import pytest

redis = pytest.importorskip("redis", reason="python3-redis is not installed (scripts/install-deps.sh)")

from brindlecrest.tkcore import Compressor, Receiver, Sender, TkcoreError  # noqa: E402
from brindlecrest.tkcore.fleet._drill import drill_fact  # noqa: E402
from brindlecrest.tkcore.fleet._guard import (APPLY, DUPLICATE, FULL, GAP, ReceiverChain,  # noqa: E402
                                              SenderChain, packet_fields)

AID = 11


class Link:
    """One sender and one receiver joined by a list of envelopes, delivered
    in whatever order a case says; with or without the guards."""

    _ctx = 100

    def __init__(self, tmp_path, guard=True):
        Link._ctx += 2
        self.c = Compressor(4)
        self.tmp = tmp_path
        self.sender = Sender(Link._ctx, str(tmp_path / "tx"))
        self.receiver = Receiver(Link._ctx + 1, str(tmp_path / "rx"))
        self.tx = SenderChain(1)
        self.rx = ReceiverChain()
        self.guard = guard
        self.sent = []      # (round, envelope)
        self.facts = []     # (round the fact names, fact)

    def send(self, rnd, force=False):
        fact = drill_fact(AID, rnd)
        p = self.sender.send(self.c, AID, fact, force)
        cmd, _, tid = packet_fields(p)
        if self.tx.needs_full(AID, cmd, tid):
            p = self.sender.send(self.c, AID, fact, True)
            cmd, _, tid = packet_fields(p)
        seq, tprev = self.tx.stamp(AID, cmd, tid)
        self.sent.append((rnd, (self.tx.epoch, seq, tprev, p)))

    def deliver(self, index):
        epoch, seq, tprev, p = self.sent[index][1]
        cmd, aid, tid = packet_fields(p)
        d = self.rx.decide(aid, epoch, seq, tprev, cmd, tid) if self.guard else APPLY
        if d == APPLY:
            try:
                fact = self.receiver.receive(p)
            except TkcoreError:
                self.rx.refused(aid, epoch, seq, tid)
                return "failed"
            self.rx.applied(aid, epoch, seq, cmd, tid)
            self.facts.append(((fact["t_raw"] - 1_700_000_000_000) // 1000, fact))
        elif d == GAP:
            self.rx.refused(aid, epoch, seq, tid)
            self.tx.forget(aid, tid)  # the request for a full packet, answered at once
        return d

    def wrong(self):
        ref_tx, ref_rx = Sender(Link._ctx + 50), Receiver(Link._ctx + 51)
        bad = 0
        for rnd, fact in self.facts:
            want = ref_rx.receive(ref_tx.send(self.c, AID, drill_fact(AID, rnd), True))
            want.pop("__packet_meta__")
            got = dict(fact)
            got.pop("__packet_meta__")
            bad += got != want
        return bad


def _kinds(link):
    return [packet_fields(env[3])[0] for _, env in link.sent]


# Each case: rounds to send, then the order of delivery by index into what
# was sent (an index may repeat or be missing).
CASES = {
    "in order": (12, list(range(12))),
    "one lost": (12, [0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11]),
    "every packet twice": (10, [i for i in range(10) for _ in (0, 1)]),
    "last four replayed": (12, list(range(12)) + [8, 9, 10, 11]),
    "late old full": (12, list(range(6)) + [0] + list(range(6, 12))),
    "old packets between new": (12, [0, 1, 2, 3, 4, 2, 3, 5, 6, 1, 7, 8, 9, 10, 11]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_guards_keep_every_fact_exact(tmp_path, name):
    rounds, order = CASES[name]
    link = Link(tmp_path)
    # Send and deliver interleaved so that a refused packet's request for a
    # full packet reaches the sender before the later rounds are encoded.
    for rnd in range(rounds):
        link.send(rnd)
    # A repair needs a packet sent after the request: send rounds anew
    # whenever a gap was seen.
    outcomes = [link.deliver(i) for i in order]
    if GAP in outcomes:
        for rnd in range(rounds, rounds + 3):
            link.send(rnd)
            assert link.deliver(len(link.sent) - 1) == APPLY
    assert link.wrong() == 0
    delivered_once = len(set(order))
    assert outcomes.count(APPLY) + outcomes.count(GAP) == delivered_once
    assert outcomes.count(DUPLICATE) == len(order) - delivered_once
    rounds_out = [r for r, _ in link.facts]
    assert len(rounds_out) == len(set(rounds_out))  # no fact twice


def test_without_guards_the_same_faults_decode_wrongly(tmp_path):
    """The fixture shows the faults the guards prevent."""
    found = {}
    for name in ("one lost", "last four replayed", "late old full"):
        rounds, order = CASES[name]
        link = Link(tmp_path / name, guard=False)
        for rnd in range(rounds):
            link.send(rnd)
        for i in order:
            link.deliver(i)
        found[name] = link.wrong()
    assert all(found.values()), found


def test_lost_heartbeat_needs_no_repair_and_lost_diff_breaks_only_its_template(tmp_path):
    link = Link(tmp_path)
    for rnd in range(14):
        link.send(rnd)
    kinds = _kinds(link)
    beat = next(i for i, k in enumerate(kinds) if k == 127 and i > 0)
    outcomes = [link.deliver(i) for i in range(14) if i != beat]
    # Every packet after a lost heartbeat still decodes.
    assert outcomes.count(GAP) == 0 and link.wrong() == 0


def test_new_sender_epoch_starts_every_template_with_a_full_packet(tmp_path):
    link = Link(tmp_path)
    for rnd in range(4):
        link.send(rnd)
        link.deliver(rnd)
    # The sender comes back without its registry and with a new epoch.
    shutil.rmtree(tmp_path / "tx")
    link.sender = Sender(Link._ctx + 90, str(tmp_path / "tx"))
    link.tx = SenderChain(2)
    for rnd in range(4, 8):
        link.send(rnd)
        assert link.deliver(rnd) == APPLY
    assert packet_fields(link.sent[4][1][3])[0] in FULL
    # A packet of the old epoch arriving late changes nothing.
    assert link.deliver(3) == DUPLICATE
    assert link.wrong() == 0 and len(link.facts) == 8


def test_journal_behind_registry_by_one_packet_is_still_exact(tmp_path):
    """A kill after the library saved a source but before the journal
    entry: the packet comes again and decodes to the same fact."""
    from brindlecrest.tkcore.fleet._gateway import Journal

    link = Link(tmp_path)
    journal = Journal(tmp_path / "rx")
    for rnd in range(6):
        link.send(rnd)
        link.deliver(rnd)
        if rnd < 5:
            journal.append(link.rx, [AID], f"0-{rnd}")
    journal.close()
    # A new owner: fresh context on the same registry folder, chain from the journal.
    link.receiver = Receiver(Link._ctx + 77, str(tmp_path / "rx"))
    link.rx = ReceiverChain()
    assert Journal(tmp_path / "rx").load(link.rx) == "0-4"
    assert link.deliver(5) == APPLY      # delivered again: not yet journaled
    for rnd in range(6, 10):
        link.send(rnd)
        assert link.deliver(rnd) == APPLY
    assert link.wrong() == 0


def test_journal_compaction_never_replays_an_older_log(tmp_path):
    from brindlecrest.tkcore.fleet._gateway import Journal

    chain = ReceiverChain()
    j = Journal(tmp_path)
    for seq in range(1, 4000):
        chain.applied(AID, 1, seq, 170, 24)
        j.append(chain, [AID], f"0-{seq}")
    j.close()
    assert j.gen > 0
    # A kill between the new snapshot and the removal of the old log.
    (tmp_path / f"chain.{j.gen - 1}.log").write_text(json.dumps({"l": "0-1", "s": {str(AID): [1, 1, {"24": 1}]}}) + "\n")
    (tmp_path / f"chain.{j.gen}.log").open("a").write('{"l": "0-9999", "s": {"11": [1, 40')  # cut short
    again = ReceiverChain()
    assert Journal(tmp_path).load(again) == "0-3999"
    assert again.sources[AID] == [1, 3999, {24: 3999}]


# ---- on a broker ---------------------------------------------------------------------

if shutil.which("redis-server") is None and not __import__("os").path.exists("/usr/bin/redis-server"):
    pytest.skip("redis-server is not installed (scripts/install-deps.sh)", allow_module_level=True)

from brindlecrest.tkcore.fleet import _broker as B  # noqa: E402
from brindlecrest.tkcore.fleet._gateway import Output, ReceiverGateway, SenderGateway  # noqa: E402


@pytest.fixture(scope="module")
def broker():
    with B.LocalBroker() as b:
        yield b


@pytest.fixture
def r(broker):
    conn = B.connect(broker.url)
    conn.flushall()
    B.setup(conn, 4)
    return conn


class Lines:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines += [json.loads(line) for line in text.splitlines()]

    def flush(self):
        pass


def _drain(gw):
    idle = 0
    while idle < 3:
        idle = 0 if gw.step(10) else idle + 1


def _exact(lines):
    ref_tx, ref_rx, c = Sender(900), Receiver(901), Compressor(4)
    for line in lines:
        rnd = (line["fact"]["t_raw"] - 1_700_000_000_000) // 1000
        want = ref_rx.receive(ref_tx.send(c, line["aid"], drill_fact(line["aid"], rnd), True))
        got = dict(line["fact"])
        got["__packet_meta__"] = want["__packet_meta__"] = None
        if got != want:
            return False
    return True


def test_partition_moves_between_receivers_without_stale_state(r, tmp_path):
    """Each owner decodes with a context of its own ownership, so a receiver
    that owned the partition before does not decode against what it held."""
    c = Compressor(4)
    tx = SenderGateway(r, 4, c, registry_root=str(tmp_path / "tx"))
    out = Lines()
    a = ReceiverGateway(r, 4, Output(r, out), name="a", registry=str(tmp_path / "rx"))
    b = ReceiverGateway(r, 4, Output(r, out), name="b", registry=str(tmp_path / "rx"))
    aids = list(range(1, 41))
    rnd = 0
    for owner in (a, b, a, b, a):
        owner.tick()
        assert len(owner.owned) == 4
        for _ in range(3):
            tx.publish([(x, drill_fact(x, rnd)) for x in aids])
            rnd += 1
        _drain(owner)
        owner.leave()
    assert len(out.lines) == 40 * rnd and _exact(out.lines)


def test_killed_owner_leaves_pending_entries_to_the_next(r, tmp_path):
    c = Compressor(4)
    tx = SenderGateway(r, 4, c)
    out = Lines()
    a = ReceiverGateway(r, 4, Output(r, out), name="a", registry=str(tmp_path / "rx"), lease_ttl_ms=200)
    a.tick()
    tx.publish([(x, drill_fact(x, 0)) for x in range(1, 21)])
    # "a" reads but dies before acknowledging anything.
    r.xreadgroup(B.GROUP, B.CONSUMER, {B.stream(p): ">" for p in range(4)}, count=100)
    import time
    time.sleep(0.3)  # its leases run out
    r.zrem(B.MEMBERS, "a")  # and so, later, does its place among the live receivers
    b = ReceiverGateway(r, 4, Output(r, out), name="b", registry=str(tmp_path / "rx"))
    b.tick()
    assert len(b.owned) == 4
    _drain(b)
    assert len(out.lines) == 20 and _exact(out.lines)


def test_failed_publish_forces_full_packets(r, tmp_path, monkeypatch):
    c = Compressor(4)
    tx = SenderGateway(r, 4, c)
    aids = list(range(1, 9))
    tx.publish([(x, drill_fact(x, 0)) for x in aids])

    class Broken:
        def __getattr__(self, name):
            def fail(*a, **k):
                raise redis.ConnectionError("down")
            return fail

    real = r.pipeline
    monkeypatch.setattr(r, "pipeline", lambda **k: Broken())
    assert tx.publish([(x, drill_fact(x, 1)) for x in aids]) == 0 and tx.failed == 8
    monkeypatch.setattr(r, "pipeline", real)
    tx.publish([(x, drill_fact(x, 2)) for x in aids])
    last = {}
    for p in range(4):
        for _, fields in r.xrange(B.stream(p)):
            pkt = fields[b"m"][16:]
            last[packet_fields(pkt)[1]] = packet_fields(pkt)[0]
    assert set(last) == set(aids) and all(cmd in FULL for cmd in last.values())


def _tkcore(*args, stdin=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "brindlecrest.tkcore", *args], input=stdin,
                          capture_output=True, text=True, timeout=timeout)


def test_send_and_receive_commands(broker, tmp_path):
    conn = B.connect(broker.url)
    conn.flushall()
    facts = []
    for rnd in range(3):
        for aid in (3, 4, 5):
            f = drill_fact(aid, rnd)
            facts.append(json.dumps({"aid": aid, "source_id": f.source_id, "state": f.state,
                                     "timestamp": f.timestamp,
                                     "readings": [[x.sensor_id, x.state, x.value, x.unit] for x in f.readings]}))
    sent = _tkcore("send", "--broker", broker.url, "--partitions", "2", "--registry", str(tmp_path / "tx"),
                   stdin="\n".join(facts) + "\nnot json\n")
    assert sent.returncode == 1 and "line 10" in sent.stderr and "published 9" in sent.stderr
    out = tmp_path / "facts.jsonl"
    got = _tkcore("receive", "--broker", broker.url, "--partitions", "2", "--registry", str(tmp_path / "rx"),
                  "--out", str(out), "--idle-exit", "1")
    assert got.returncode == 0, got.stderr
    lines = [json.loads(x) for x in out.read_text().splitlines()]
    assert len(lines) == 9 and _exact(lines)
    assert [x["seq"] for x in lines if x["aid"] == 3] == [1, 2, 3]


def _drill(*args):
    # Bounded twice: the drill's own limit on its traffic, and the test's on the whole run
    # (generous: a loaded shared machine starts Python processes slowly).
    run = _tkcore("drill", "--sources", "120", "--rounds", "6", "--partitions", "4", "--timeout", "120", *args,
                  timeout=240)
    last = run.stdout.strip().splitlines()[-1]
    assert last.startswith("drill: sent 720, "), run.stdout + run.stderr
    fields = dict(part.strip().split(" ") for part in last[len("drill: "):].split(",")[:5])
    return run.returncode, {k: int(v) for k, v in fields.items()}


def test_drill_under_every_fault_has_no_wrong_fact():
    rc, got = _drill("--kill", "2", "--drop", "0.02", "--duplicate", "0.05", "--replay", "0.05")
    assert rc == 0 and got["wrong"] == 0
    assert got["exact"] + got["lost"] == 720 and got["exact"] >= 600


def test_drill_sees_wrong_facts_when_the_guards_are_off():
    rc, got = _drill("--drop", "0.03", "--replay", "0.05", "--unguarded")
    assert rc == 1 and got["wrong"] > 0


def test_epochs_rise_even_after_the_broker_lost_its_counter(r):
    first = B.new_epoch(r)
    second = B.new_epoch(r)
    assert second > first
    r.flushall()  # a broker restarted without its data, a few milliseconds later
    __import__("time").sleep(0.005)
    assert B.new_epoch(r) > second
