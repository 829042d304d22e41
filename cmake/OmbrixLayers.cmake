# The layers of the launcher logic, from the bottom up; each includes only itself and those below
# it. Includes are written from the source root ("cache/leftovers.h"), so the root as an include
# directory would let every include through: each layer is compiled instead against a view of
# its own, a directory of the build tree with a link to the layer and to each layer below it and
# nothing else, so that an include of a layer above finds no file and does not compile. The
# include graph test (tests/layers) also checks what a view cannot tell: the two platform layers
# never include each other, and what the packer takes.
include_guard(GLOBAL)

set(OMBRIX_LAYERS platform base paths_env payload cache launcher)
set(OMBRIX_LAYER_VIEWS_DIR "${CMAKE_CURRENT_BINARY_DIR}/layer_views")

# Makes the view <name> of the given top-level directories of the source tree and returns its
# path in out_var. The links are made at configure time, and made again where a link points
# elsewhere (a source tree that moved).
function(ombrix_include_view name out_var)
  set(view "${OMBRIX_LAYER_VIEWS_DIR}/${name}")
  file(MAKE_DIRECTORY "${view}")
  foreach(directory IN LISTS ARGN)
    set(link "${view}/${directory}")
    set(points_to "")
    if(IS_SYMLINK "${link}")
      file(READ_SYMLINK "${link}" points_to)
    endif()
    if(NOT points_to STREQUAL "${OMBRIX_SOURCE_ROOT}/${directory}")
      file(REMOVE "${link}")
      file(CREATE_LINK "${OMBRIX_SOURCE_ROOT}/${directory}" "${link}" SYMBOLIC)
    endif()
  endforeach()
  set(${out_var} "${view}" PARENT_SCOPE)
endfunction()

# The view of a layer: the layer and every layer below it.
function(ombrix_layer_view layer out_var)
  list(FIND OMBRIX_LAYERS ${layer} top)
  if(top LESS 0)
    message(FATAL_ERROR "no layer '${layer}'")
  endif()
  list(SUBLIST OMBRIX_LAYERS 0 ${top} below)
  ombrix_include_view(${layer} view ${below} ${layer})
  set(${out_var} "${view}" PARENT_SCOPE)
endfunction()

# An object library of one layer's sources, compiled against the layer's view only.
function(ombrix_add_layer target layer)
  add_library(${target} OBJECT ${ARGN})
  ombrix_layer_view(${layer} view)
  target_include_directories(${target} PRIVATE "${view}")
  target_link_libraries(${target} PRIVATE ombrix_warnings)
endfunction()
