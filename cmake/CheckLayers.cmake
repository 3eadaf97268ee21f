# Fails when a lower layer of the collector includes a higher one. The arrows run one way:
# engine → cards → sync → base; base includes nothing of the collector.
# Run as: cmake -DSRC=<source dir> -P CheckLayers.cmake
set(rules
  "src/base|collector/"
  "src/collector/sync|collector/cards/"
  "src/collector/sync|collector/engine/"
  "src/collector/cards|collector/engine/")
set(bad "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 dir)
  list(GET parts 1 forbidden)
  file(GLOB files "${SRC}/${dir}/*.h" "${SRC}/${dir}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${forbidden}")
    foreach(l IN LISTS lines)
      string(APPEND bad "${f}: ${l}\n")
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes against the layer order:\n${bad}")
endif()
