# Writes OUTPUT, a C++ source that defines RUN_REVISION: the source's
# `git describe --always --dirty` at build time, or "unknown" when the source
# is not a git checkout (a tarball) or git is missing. Run at every build
# (cmake -DSOURCE_DIR=... -DOUTPUT=... -P revision.cmake); the file is only
# rewritten when the revision changed, so an unchanged one rebuilds nothing.
set(revision unknown)
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
                    OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Only the characters a describe gives (a tag may hold others): the
    # string goes into C++ source.
    if(rc EQUAL 0 AND described MATCHES "^[A-Za-z0-9._+/-]+$")
      set(revision "${described}")
    endif()
  endif()
endif()
set(text "// Made by cmake/revision.cmake at build time; not to be edited.\n")
string(APPEND text "extern const char RUN_REVISION[];\n")
string(APPEND text "const char RUN_REVISION[] = \"${revision}\";\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
