"""Checked by mypy --strict (the python_typing test): the types a user of the
package sees, without Any creeping in."""
from pathlib import Path
from typing import Any, assert_type

from brindlecrest import tkcore

readings = [tkcore.Reading("t", "OK", 21.5, "Cel")]  # a list, as people write it
fact = tkcore.Fact("env1", "OK", 1700000000.0, readings)
with tkcore.Compressor(4) as c, tkcore.Sender(1, Path("reg")) as s, tkcore.Receiver(2, precision=4) as r:
    assert_type(c, tkcore.Compressor)
    assert_type(s, tkcore.Sender)
    assert_type(r, tkcore.Receiver)
    packet = s.send(c, 7, fact)
    assert_type(packet, bytes)
    sent = s.send_batch(c, [(7, fact)])
    assert_type(sent, tkcore.SentBatch)
    assert_type(sent[0], bytes)
    assert_type(sent.errors, dict[int, tkcore.TkcoreError])
    got = r.receive(packet)
    assert_type(got, dict[str, Any])
    for one in r.receive_many([packet]):
        if isinstance(one, tkcore.TkcoreError):
            assert_type(one.code, str)
            assert_type(one.aid, int | None)
        else:
            assert_type(one, dict[str, Any])
    assert_type(c.compress(fact), str)
