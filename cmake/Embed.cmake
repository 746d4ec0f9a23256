# mg_embed(target file1 symbol1 [file2 symbol2 ...])
# Builds a static library that holds each file's bytes as
#   extern const std::string_view mailgauge::assets::<symbol>;
# declared in the generated header "assets/embedded.hpp".
function(mg_embed target)
  set(_args ${ARGN})
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/assets)
  set(_header ${_gen}/embedded.hpp)
  set(_decls "")
  set(_sources "")
  list(LENGTH _args _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _args ${_i} _file)
    list(GET _args ${_j} _sym)
    set(_out ${_gen}/${_sym}.cpp)
    add_custom_command(
      OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -DIN=${_file} -DOUT=${_out} -DSYM=${_sym}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFile.cmake
      DEPENDS ${_file} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFile.cmake
      COMMENT "Embedding ${_file}")
    list(APPEND _sources ${_out})
    string(APPEND _decls "extern const std::string_view ${_sym};\n")
  endforeach()
  file(WRITE ${_header}.in "#pragma once\n#include <string_view>\nnamespace mailgauge::assets {\n${_decls}}  // namespace mailgauge::assets\n")
  configure_file(${_header}.in ${_header} COPYONLY)
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
