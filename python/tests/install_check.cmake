# The installed package on its own: `cmake --install BINARY_DIR --component
# python --prefix PREFIX`, then PYTHON imports it from there alone (in PREFIX,
# not beside the build tree's package) and runs.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --component python --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(ENV{PYTHONPATH} ${PREFIX}/lib/python3/dist-packages)
execute_process(COMMAND ${PYTHON} -c [[
import os, sys, orvane
assert orvane.__file__.startswith(os.environ["PYTHONPATH"]), orvane.__file__
r = orvane.run(seed=1, boot_steps=1, extended_steps=1)
assert r.complete and len(r.trace["step"]) == 2, r
assert os.path.exists(os.path.join(os.path.dirname(orvane.__file__), "py.typed"))
]] WORKING_DIRECTORY ${PREFIX} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed package does not run: ${status}")
endif()
