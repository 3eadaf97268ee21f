# Keeps the code map true: fails when HACKING.md names, in backticks, a path under src/,
# tests/, bench/, fuzz/, scripts/ or cmake/ that is gone, or a function (`Name()` or
# `Type::Name()`) that no source file under src/, tests/, bench/ or fuzz/ calls or defines.
# A backticked text with a space in it is a command, not a name, and is not checked.
#
# Run as: cmake -DROOT=<source dir> [-DMAP=<file>] -P CheckCodeMap.cmake   (MAP: ROOT/HACKING.md)
cmake_minimum_required(VERSION 3.25)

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
  # grep reads the sources far faster than CMake's own regular expressions would.
  list(JOIN functions "|" alternatives)
  set(dirs "")
  foreach(d src tests bench fuzz)
    if(IS_DIRECTORY "${ROOT}/${d}")
      list(APPEND dirs ${d})
    endif()
  endforeach()
  execute_process(
    COMMAND grep -rhoE "(^|[^A-Za-z0-9_])(${alternatives})[[:space:]]*\\("
      --include=*.h --include=*.cpp --include=*.js --include=*.mjs
      --exclude-dir=node_modules --exclude-dir=fixtures ${dirs}
    WORKING_DIRECTORY "${ROOT}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE found ERROR_VARIABLE err)
  if(rc GREATER 1)
    message(FATAL_ERROR "code map: grep failed: ${err}")
  endif()
  string(REGEX MATCHALL "[A-Za-z0-9_]+[ \t]*\\(" found "${found}")
  string(REGEX REPLACE "[ \t]*\\(" "" found "${found}")
  foreach(fn IN LISTS functions)
    if(NOT fn IN_LIST found)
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
