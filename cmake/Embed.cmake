# dovrel_embed(<target> <name> <dir>): compiles every file under <dir> into <target>.
# The tree is reachable as dovrel::embedded::<name>() (see src/base/embed.h), sorted by path.
function(dovrel_embed target name dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DDIR=${dir} -DOUT=${out}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake"
    DEPENDS ${files} "${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake"
    COMMENT "Embedding ${name}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
