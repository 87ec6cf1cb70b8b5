# How the code of the program a Windows user gets is compiled and linked, beyond the
# build type (scripts/make-dist.sh packages it):
#
#   -g1   debug information for backtraces: functions (inlined ones too) and line
#         tables, no variables. It costs about a sixth more compile time (-g: half
#         again) and never changes the generated code. make-dist strips it from the
#         shipped OrloVPN.exe and keeps it in the symbols package, so a crash dump
#         from a user's PC can be read with the build that made it.
#   -ffile-prefix-map   no path of the building machine reaches the program or its
#         symbols (__FILE__ in a library's assertion text, the debug information's
#         file names and compilation folder): two builds of one commit in different
#         folders give the same bytes. The source folder reads as /orlovpn, the
#         build folder as /orlovpn/build, the private folder of Boost and
#         nlohmann/json links as /usr/include, where those headers really are.
#
# ccache with a base_dir (shared caches between checkouts) hands the compiler paths
# relative to the build folder instead ("../../src/app/main_windows.cpp",
# "thirdparty-include/boost/asio.hpp"), so every folder gets a map in both forms. GCC
# uses the last map that matches a path: the more specific ones come later.
#
#   orlo_shipped_binary(<target>)   for the program and the library it links

set(_orlo_maps "")
function(_orlo_add_map from to)
  if(NOT from STREQUAL "")
    set(_orlo_maps "${_orlo_maps};-ffile-prefix-map=${from}=${to}" PARENT_SCOPE)
  endif()
endfunction()
# A folder and the same folder relative to the build folder (the compilers' working
# folder under Ninja).
function(_orlo_add_maps dir to)
  file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${dir}")
  # "../../" for the source folder: without the slash, "../../src" maps to "/orlovpn/src".
  string(REGEX REPLACE "/$" "" rel "${rel}")
  _orlo_add_map("${dir}" "${to}")
  _orlo_add_map("${rel}" "${to}")
  set(_orlo_maps "${_orlo_maps}" PARENT_SCOPE)
endfunction()

_orlo_add_maps("${PROJECT_SOURCE_DIR}" /orlovpn)
_orlo_add_map("${CMAKE_BINARY_DIR}" /orlovpn/build)
# The folders of the build tree that compiles read (generated sources and headers,
# the header links of orlo_thirdparty); relative, they are named from the build folder.
_orlo_add_maps("${CMAKE_BINARY_DIR}/src/generated" /orlovpn/build/src/generated)
_orlo_add_maps("${CMAKE_BINARY_DIR}/thirdparty-include" /usr/include)
list(REMOVE_ITEM _orlo_maps "")

function(orlo_shipped_binary target)
  if(NOT WIN32)
    return()
  endif()
  target_compile_options(${target} PRIVATE -g1 ${_orlo_maps})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # The link map says what is really in the program: which archive members of
    # which runtime libraries (the third-party notices are checked against it).
    target_link_options(${target} PRIVATE "LINKER:-Map=${CMAKE_BINARY_DIR}/$<TARGET_FILE_BASE_NAME:${target}>.map")
  endif()
endfunction()
