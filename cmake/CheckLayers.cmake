# Fails when a room of the program includes one above it or beside it. The arrows run one way:
#   base → collector/sync → collector/cards → collector/engine → collector (the command line)
#   base → supervisor;  supervisor, collector → app → app/shell → main.cpp
# base includes nothing of ours; the supervisor knows nothing of the collector or the app; the
# app core never includes app/shell, and nothing below app/shell includes a toolkit header
# (GTK, GDK, WebKit, GLib/GIO, D-Bus menus, cairo, X11), so everything but the shell builds
# and is tested without a display.
#
# Our headers are named from src/ ("base/…", "collector/…", "supervisor/…", "app/…"); a quoted
# include in any other form could reach a header relative to the including file and slip past
# these rules, so it fails too.
#
# Run as: cmake -DSRC=<source dir> -P CheckLayers.cmake   (the build runs it; so does ctest)

set(toolkit "gtk/|gdk/|gdk-pixbuf/|webkit2/|jsc/|glib\\.h|glib/|glib-object\\.h|gio/|gobject/|libdbusmenu-glib/|libayatana-appindicator|libappindicator|cairo|pango/|atk/|X11/")
set(collector_above_sync "collector/cards/|collector/engine/|collector/cli\\.h")

# <folder under SRC, its own files only> | <includes it must not have, one regex of prefixes>
set(rules
  "src/base|collector/|supervisor/|app/|${toolkit}"
  "src/collector/sync|${collector_above_sync}|supervisor/|app/|${toolkit}"
  "src/collector/cards|collector/engine/|collector/cli\\.h|supervisor/|app/|${toolkit}"
  "src/collector/engine|collector/cli\\.h|supervisor/|app/|${toolkit}"
  "src/collector|supervisor/|app/|${toolkit}"
  "src/supervisor|collector/|app/|${toolkit}"
  "src/app|app/shell/|${toolkit}")

set(bad "")
foreach(rule IN LISTS rules)
  string(FIND "${rule}" "|" cut)
  string(SUBSTRING "${rule}" 0 ${cut} dir)
  math(EXPR cut "${cut} + 1")
  string(SUBSTRING "${rule}" ${cut} -1 forbidden)
  file(GLOB files "${SRC}/${dir}/*.h" "${SRC}/${dir}/*.cpp")
  if(NOT files)
    message(FATAL_ERROR "layer check: no sources in ${dir} (moved? update this check)")
  endif()
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${forbidden})")
    file(STRINGS "${f}" loose REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    list(FILTER loose EXCLUDE REGEX "^[ \t]*#[ \t]*include[ \t]*\"(base|collector|supervisor|app)/")
    list(APPEND lines ${loose})
    list(REMOVE_DUPLICATES lines)
    foreach(l IN LISTS lines)
      file(RELATIVE_PATH rel "${SRC}" "${f}")
      string(APPEND bad "${rel}: ${l}\n")
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(NOTICE "includes against the layer order:\n${bad}")
  message(FATAL_ERROR "the layer order is broken (see above)")
endif()
