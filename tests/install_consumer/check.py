import subprocess
import sys
from pathlib import Path

import brindlecrest_tkcore as m
from brindlecrest import tkcore

assert m.abi_info_py().startswith("brindlecrest_tkcore c-api+"), m.abi_info_py()
# The package uses the library file it was installed with.
assert Path(tkcore.__file__).parent.parent.parent == Path(m.__file__).parent, (tkcore.__file__, m.__file__)
c = tkcore.Compressor(4)
packet = tkcore.Sender(1).send(c, 7, tkcore.Fact("n", "OK", 1.0, [tkcore.Reading("t", "OK", 2.5, "C")]))
assert tkcore.Receiver(2).receive(packet)["s1_v"] == 2.5
# The installed launcher runs the tool without any PYTHONPATH.
launcher = Path(sys.argv[1])
out = subprocess.run([str(launcher), "inspect", packet.hex()], capture_output=True, text=True,
                     env={"PATH": "/usr/bin:/bin"})
assert out.returncode == 0 and "kind          full" in out.stdout, out
print(m.__file__)
