# Common compile settings for every target of the project.
add_library(orlo_settings INTERFACE)
target_compile_options(orlo_settings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(ORLO_SANITIZE)
  target_compile_options(orlo_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orlo_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ORLO_FUZZ)
  # Everything is instrumented for coverage; only the fuzz programs link libFuzzer's
  # own main (tests/fuzz).
  target_compile_options(orlo_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orlo_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ORLO_TSAN)
  # -O1: the race detector's own advice, and quicker to build than -O2. GCC warns
  # at every fence it cannot model (Asio's fenced blocks); Asio's scheduler also
  # takes a mutex around each hand-over, which the detector does see.
  target_compile_options(orlo_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -O1
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(orlo_settings INTERFACE -fsanitize=thread)
endif()
if(WIN32)
  # No MinGW runtime DLLs next to the program: everything is linked in.
  target_link_options(orlo_settings INTERFACE -static -static-libgcc -static-libstdc++)
endif()
