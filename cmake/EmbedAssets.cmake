# veltrun_embed_assets(<target> FUNCTION <name> DIR <dir> DEPENDS <files...>)
# Adds to <target> a generated source that holds every file below <dir> and defines
# `const veltrun::AssetBundle& <name>()` (declared in core/embedded_assets.hpp).
function(veltrun_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND veltrun_embed_gen ${ARG_DIR} ${ARG_FUNCTION} ${out}
    DEPENDS veltrun_embed_gen ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR} as ${ARG_FUNCTION}()"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
