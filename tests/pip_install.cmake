# `pip install .` from a copy of the clone into a fresh venv, offline, then the
# package and the `tkcore` entry point used from that venv only.
# Debian's venv has setuptools but not wheel, hence --system-site-packages.
#   cmake -DSOURCE_DIR=<repo> -DWORK=<scratch> -DPYTHON=<python3> -P pip_install.cmake
file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/clone)
foreach(item CMakeLists.txt CMakePresets.json pyproject.toml setup.py README.md cmake include src python scripts)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${src} PATTERN "__pycache__" EXCLUDE)
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
set(venv ${WORK}/venv)
run(${PYTHON} -m venv --system-site-packages ${venv})
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
unset(ENV{PYTHONPATH})
# A venv without the system's packages has no `wheel`: the build says so
# and how to get it, instead of setuptools' bare "invalid command".
run(${PYTHON} -m venv ${WORK}/bare)
execute_process(COMMAND ${WORK}/bare/bin/pip install --no-build-isolation ${src}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "the `wheel` package is missing" OR NOT "${out}${err}" MATCHES "/usr/bin/python3 -m venv")
  message(FATAL_ERROR "a venv without wheel gave (${rc}):\n${out}\n${err}")
endif()
run(${venv}/bin/pip install --no-build-isolation ${src})
# The package and the library come from the venv, not from the clone.
file(REMOVE_RECURSE ${src})
run(${venv}/bin/python -c [=[
import sys
import brindlecrest_tkcore as m
from brindlecrest import tkcore
assert m.__file__.startswith(sys.prefix), m.__file__
assert tkcore.__file__.startswith(sys.prefix), tkcore.__file__
import importlib.metadata
assert importlib.metadata.version("brindlecrest-tkcore") == tkcore.__version__, tkcore.__version__
f = tkcore.Fact("n", "OK", 1.0, [tkcore.Reading("t", "OK", 21.5, "C")])
with tkcore.Compressor(2) as c, tkcore.Sender(1) as s, tkcore.Receiver(2, precision=2) as r:
    assert r.receive_many([s.send(c, 7, f)])[0]["s1_v"] == 21.5
print(m.__file__)
]=])
run(${venv}/bin/tkcore --version)
if(NOT last_out MATCHES "brindlecrest_tkcore/")
  message(FATAL_ERROR "tkcore --version gave: ${last_out}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E echo [=[{"aid": 7, "source_id": "n", "state": "OK", "timestamp": 1.0, "readings": [["t", "OK", 21.5, "C"]]}]=]
  COMMAND ${venv}/bin/tkcore encode
  COMMAND ${venv}/bin/tkcore decode
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"s1_v\":21.5")
  message(FATAL_ERROR "tkcore encode | tkcore decode: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "pip install into a venv OK")
