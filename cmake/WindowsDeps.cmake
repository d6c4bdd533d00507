# Third-party libraries of the Windows cross build: the header-only libraries Debian ships
# (Boost.Asio, nlohmann-json, spdlog with fmt) and the Win32 import libraries of mingw-w64.
# Debian's /usr/include cannot go on the cross compiler's path (its glibc headers clash with
# mingw's), so a staging folder links only the header folders needed.
set(VELTRUN_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${VELTRUN_WIN_INCLUDE})
foreach(dir boost nlohmann spdlog fmt wels)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/deps.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VELTRUN_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(veltrun_win_headers INTERFACE)
target_include_directories(veltrun_win_headers SYSTEM INTERFACE ${VELTRUN_WIN_INCLUDE})

add_library(nlohmann_json::nlohmann_json ALIAS veltrun_win_headers)

add_library(veltrun_win_spdlog INTERFACE)
target_compile_definitions(veltrun_win_spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(veltrun_win_spdlog INTERFACE veltrun_win_headers)
add_library(spdlog::spdlog ALIAS veltrun_win_spdlog)

# Asio on Windows needs Winsock and a target version (Windows 10).
add_library(veltrun_win_boost INTERFACE)
target_link_libraries(veltrun_win_boost INTERFACE veltrun_win_headers ws2_32 mswsock)
add_library(Boost::boost ALIAS veltrun_win_boost)

# Every Windows source: Windows 10 API level, wide-character Win32 functions, no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# One self-contained executable: no mingw runtime DLLs to ship beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
