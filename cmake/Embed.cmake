# Turns a file into a generated C++ source holding its bytes, so the program never
# reads it from disk at run time.
#   orlo_embed_file(<out-var> <input> <basename> <symbol>)
# defines `extern const std::string_view orlo::<symbol>;`
function(orlo_embed_file out input base symbol)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${base}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedRun.cmake"
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/EmbedRun.cmake"
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${out} "${output}" PARENT_SCOPE)
endfunction()
