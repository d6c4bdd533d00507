# veltrun_embed_assets(<target> FUNCTION <name> DIR <dir> DEPENDS <files...>)
# Adds to <target> a generated source that holds every file below <dir> and defines
# `const veltrun::AssetBundle& <name>()` (declared in core/embedded_assets.hpp).
function(veltrun_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp)
  # A cross build runs a generator built for the build machine (VELTRUN_EMBED_GEN, its target
  # and file in VELTRUN_EMBED_GEN_DEPENDS).
  if(NOT DEFINED VELTRUN_EMBED_GEN)
    set(VELTRUN_EMBED_GEN veltrun_embed_gen)
    set(VELTRUN_EMBED_GEN_DEPENDS veltrun_embed_gen)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VELTRUN_EMBED_GEN} ${ARG_DIR} ${ARG_FUNCTION} ${out}
    DEPENDS ${VELTRUN_EMBED_GEN_DEPENDS} ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR} as ${ARG_FUNCTION}()"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
