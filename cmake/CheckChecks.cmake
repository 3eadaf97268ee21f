# The layer check and the code-map check run over small trees with known faults and must
# report exactly those: a check that silently reports nothing would let every fault through.
#
# Run as: cmake -DROOT=<source dir> -P CheckChecks.cmake
cmake_minimum_required(VERSION 3.25)

# Runs a check script with the given -D settings; stores its reported lines (those starting
# with "src/", "  path " or "  function ") in out_var and fails unless the script failed.
function(run_check out_var script)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P "${ROOT}/cmake/${script}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${script} passed a tree with known faults:\n${out}${err}")
  endif()
  string(REPLACE ";" "," err "${err}")
  string(REPLACE "\n" ";" lines "${err}")
  list(FILTER lines INCLUDE REGEX "^(src/|  path |  function )")
  list(SORT lines)
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

function(expect name got)
  set(want ${ARGN})
  list(SORT want)
  if(NOT got STREQUAL want)
    list(JOIN got "\n" g)
    list(JOIN want "\n" w)
    message(FATAL_ERROR "${name} reported:\n${g}\nbut should report:\n${w}")
  endif()
endfunction()

run_check(layers CheckLayers.cmake -DSRC=${ROOT}/tests/fixtures/layers)
expect("the layer check" "${layers}"
  "src/base/wrong.h: #include \"collector/sync/config.h\""
  "src/collector/sync/wrong.h: #include \"collector/cards/lint.h\""
  "src/collector/cards/wrong.h: #include \"collector/engine/direct.h\""
  "src/collector/engine/wrong.h:   #  include \"app/app.h\""
  "src/collector/wrong.h: #include \"supervisor/supervisor.h\""
  "src/supervisor/wrong.h: #include \"collector/sync/config.h\""
  "src/supervisor/wrong.h: #include <glib.h>"
  "src/app/wrong.h: #include \"app/shell/window.h\""
  "src/app/wrong.h: #include <gtk/gtk.h>"
  "src/app/wrong.h: #include <webkit2/webkit2.h>"
  "src/app/wrong.h: #include \"shell/window.h\"")

run_check(map CheckCodeMap.cmake -DROOT=${ROOT}/tests/fixtures/codemap)
expect("the code-map check" "${map}"
  "  path src/room/moved.h is gone"
  "  path tests/gone_test.cpp is gone"
  "  function GoneStep() is named nowhere in the sources"
  "  function Vanished() is named nowhere in the sources"
  "  function NotAFunctionMention() is named nowhere in the sources")
