# Runs at install time (from install(CODE)): puts the Python package, the
# module link and the `tkcore` launcher under the final prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(BC_PYTHON_PACKAGE_DIR STREQUAL "")
  # A folder of the interpreter's own search path under the prefix, else the
  # prefix's standard site-packages (as in a venv, or for PYTHONPATH).
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" -c [=[
import os, sys, sysconfig
prefix = os.path.realpath(sys.argv[1])
for p in sys.path:
    if not p or os.path.basename(p) not in ("dist-packages", "site-packages"):
        continue
    rel = os.path.relpath(os.path.realpath(p), prefix)
    if rel.split(os.sep)[0] in ("lib", "lib64"):
        print(rel)
        break
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(path, prefix))
]=] "${prefix}"
    OUTPUT_VARIABLE BC_PYTHON_PACKAGE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR BC_PYTHON_PACKAGE_DIR STREQUAL "")
    message(FATAL_ERROR "cannot ask ${Python3_EXECUTABLE} where Python packages go under ${prefix}")
  endif()
endif()
# file(INSTALL) puts DESTDIR in front by itself; the other steps do it here.
file(INSTALL DESTINATION "${prefix}/${BC_PYTHON_PACKAGE_DIR}" TYPE DIRECTORY
     FILES "${BC_SOURCE_DIR}/python/brindlecrest" PATTERN "__pycache__" EXCLUDE)
set(dest "$ENV{DESTDIR}${prefix}/${BC_PYTHON_PACKAGE_DIR}")
file(RELATIVE_PATH lib_from_python "${prefix}/${BC_PYTHON_PACKAGE_DIR}" "${prefix}/${BC_LIBDIR}")
string(REGEX REPLACE "/+$" "" lib_from_python "${lib_from_python}")
file(CREATE_LINK "${lib_from_python}/${BC_SONAME}" "${dest}/brindlecrest_tkcore.so" SYMBOLIC)
message(STATUS "Installing: ${dest}/brindlecrest_tkcore.so")
file(RELATIVE_PATH BC_PYTHON_FROM_BIN_DIR "${prefix}/${BC_BINDIR}" "${prefix}/${BC_PYTHON_PACKAGE_DIR}")
set(launcher "$ENV{DESTDIR}${prefix}/${BC_BINDIR}/tkcore")
configure_file("${BC_SOURCE_DIR}/scripts/tkcore.in" "${launcher}" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
message(STATUS "Installing: ${launcher}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/brindlecrest_tkcore.so" "${launcher}")
