# The Windows build's libraries, built by scripts/windows-deps; YOL_WINDOWS_DEPS names the file it
# wrote. Each becomes the imported target the Linux build gets from pkg-config or find_package,
# so the module CMakeLists do not care which system they build for.
if(NOT YOL_WINDOWS_DEPS OR NOT EXISTS "${YOL_WINDOWS_DEPS}")
  message(FATAL_ERROR "YOL_WINDOWS_DEPS must name the file scripts/windows-deps writes")
endif()
include("${YOL_WINDOWS_DEPS}")

function(yol_windows_library target dir lib)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${dir}/include)
  if(lib)
    target_link_libraries(${target} INTERFACE ${dir}/lib/${lib})
  endif()
endfunction()

yol_windows_library(PkgConfig::SODIUM ${YOL_WINDOWS_SODIUM_DIR} libsodium.a)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
yol_windows_library(PkgConfig::QRCODEGEN ${YOL_WINDOWS_QRCODEGEN_DIR} libqrcodegencpp.a)
# As Debian's pkg-config file has it: the header is included by its bare name.
target_include_directories(PkgConfig::QRCODEGEN SYSTEM INTERFACE ${YOL_WINDOWS_QRCODEGEN_DIR}/include/qrcodegen)
yol_windows_library(PkgConfig::SQLITE3 ${YOL_WINDOWS_SQLITE_DIR} libsqlite3.a)
yol_windows_library(nlohmann_json::nlohmann_json ${YOL_WINDOWS_HEADERS_DIR} "")

# Asio is header-only; on Windows it needs Winsock and a Windows 10 API level.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
include_directories(SYSTEM ${YOL_WINDOWS_HEADERS_DIR}/include)
link_libraries(ws2_32 mswsock)
