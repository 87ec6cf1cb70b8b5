# Turns a file into a generated C++ source holding its bytes, so the program never
# reads it from disk at run time.
#   orlo_embed_file(<out-var> <input> <basename> <symbol> [SUBSTITUTE <token> <text>])
# defines `extern const std::string_view orlo::<symbol>;`. With SUBSTITUTE, every
# <token> in the input is replaced by <text> in the embedded copy (the file itself
# keeps the token).
function(orlo_embed_file out input base symbol)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "SUBSTITUTE")
  set(substitute "")
  if(arg_SUBSTITUTE)
    list(GET arg_SUBSTITUTE 0 token)
    list(GET arg_SUBSTITUTE 1 text)
    set(substitute -DTOKEN=${token} -DTEXT=${text})
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${base}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} ${substitute}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedRun.cmake"
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/EmbedRun.cmake"
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${out} "${output}" PARENT_SCOPE)
endfunction()
