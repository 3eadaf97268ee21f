# Keeps the code map true: fails when HACKING.md names, in backticks, a path under src/,
# tests/, bench/, fuzz/, scripts/ or cmake/ that is gone, or a function (`Name()` or
# `Type::Name()`) that no source file under src/, tests/, bench/ or fuzz/ calls or defines.
# A backticked text with a space in it is a command, not a name, and is not checked.
#
# Run as: cmake -DROOT=<source dir> [-DMAP=<file>] -P CheckCodeMap.cmake   (MAP: ROOT/HACKING.md)

if(NOT MAP)
  set(MAP "${ROOT}/HACKING.md")
endif()
if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "code map: ${MAP} is missing")
endif()
file(READ "${MAP}" text)
# List separators and brackets would split or glue the spans below.
string(REGEX REPLACE "[][;\\]" " " text "${text}")
string(REGEX MATCHALL "`[^`\n]+`" spans "${text}")

set(paths "")
set(functions "")
foreach(span IN LISTS spans)
  string(REGEX REPLACE "^`(.*)`$" "\\1" span "${span}")
  if(span MATCHES "^(src|tests|bench|fuzz|scripts|cmake)/[^ \t]*$")
    list(APPEND paths "${span}")
  elseif(span MATCHES "^([A-Za-z_][A-Za-z0-9_]*::)*([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    list(APPEND functions "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(REMOVE_DUPLICATES paths)
list(REMOVE_DUPLICATES functions)

set(bad "")
foreach(p IN LISTS paths)
  if(NOT EXISTS "${ROOT}/${p}")
    string(APPEND bad "  path ${p} is gone\n")
  endif()
endforeach()

if(functions)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}"
    "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/src/*.js"
    "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.mjs"
    "${ROOT}/bench/*.cpp" "${ROOT}/fuzz/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(^|/)node_modules/|^tests/fixtures/")
  set(code "")
  foreach(f IN LISTS sources)
    file(READ "${ROOT}/${f}" body)
    string(APPEND code "${body}")
  endforeach()
  foreach(fn IN LISTS functions)
    if(NOT code MATCHES "(^|[^A-Za-z0-9_])${fn}[ \t]*\\(")
      string(APPEND bad "  function ${fn}() is named nowhere in the sources\n")
    endif()
  endforeach()
endif()

if(bad)
  message(NOTICE "${MAP} names what the code no longer has:\n${bad}")
  message(FATAL_ERROR "the code map is out of date (see above)")
endif()
list(LENGTH paths np)
list(LENGTH functions nf)
message(STATUS "code map: ${np} paths and ${nf} functions found")
