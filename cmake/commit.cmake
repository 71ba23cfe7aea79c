# Writes OUT, a header with the commit the sources at SRC were built from: the short hash of the git
# checkout SRC is the top of, "-dirty" after it when tracked files differ from it, "unknown" outside a
# checkout (a source tarball, even one unpacked inside another repository). Run at every build; the
# file is rewritten only when the text changes, so an unchanged commit rebuilds nothing.
set(commit unknown)
execute_process(COMMAND git -C "${SRC}" rev-parse --show-toplevel OUTPUT_VARIABLE top RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(rc EQUAL 0)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SRC}" src)
  if(top STREQUAL src)
    execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD OUTPUT_VARIABLE hash RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT hash STREQUAL "")
      set(commit "${hash}")
      execute_process(COMMAND git -C "${SRC}" diff-index --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
      if(NOT dirty EQUAL 0)
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()
set(text "#pragma once\n// Generated at build time by cmake/commit.cmake.\n#define OSS_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
