# Header-only libraries (nlohmann/json, Boost.Asio/Beast), threads and zlib.
#
# The MinGW build must never see /usr/include itself (its glibc headers would shadow
# the MinGW ones), so it gets a private folder of symlinks to just these two trees.
find_package(Threads REQUIRED)

add_library(orlo_thirdparty INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_shim "${CMAKE_BINARY_DIR}/thirdparty-include")
  file(MAKE_DIRECTORY "${_shim}")
  foreach(_dir boost nlohmann)
    if(NOT EXISTS "${_shim}/${_dir}")
      file(CREATE_LINK "/usr/include/${_dir}" "${_shim}/${_dir}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(orlo_thirdparty SYSTEM INTERFACE "${_shim}")
  target_compile_definitions(orlo_thirdparty INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    BOOST_ASIO_NO_DEPRECATED)
  # No mswsock: the program takes AcceptEx and GetAcceptExSockaddrs from Winsock at
  # run time (src/net/winsock_extensions_windows.cpp), so it never imports mswsock.dll.
  target_link_libraries(orlo_thirdparty INTERFACE ws2_32)
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  target_link_libraries(orlo_thirdparty INTERFACE nlohmann_json::nlohmann_json Boost::headers)
  target_compile_definitions(orlo_thirdparty INTERFACE BOOST_ASIO_NO_DEPRECATED)
endif()
target_link_libraries(orlo_thirdparty INTERFACE Threads::Threads)

# zlib's deflate and crc32 for the diagnostics zip (util/zip_writer.h): Debian's
# zlib1g-dev natively, libz-mingw-w64-dev for Windows, linked statically there so the
# program imports no zlib1.dll.
if(CMAKE_CROSSCOMPILING)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
target_link_libraries(orlo_thirdparty INTERFACE ZLIB::ZLIB)
