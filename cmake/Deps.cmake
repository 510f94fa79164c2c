# Third-party libraries. On Linux they come from Debian's packages; the
# Windows cross build finds its own static builds under TOLVANE_WIN_PREFIX
# (scripts/windows/build-deps.sh), with the header-only libraries taken from
# the host through a folder of symlinks.
find_package(fmt REQUIRED)
if(WIN32)
  # FindZLIB prefers the import library of zlib1.dll, which a Windows
  # machine does not have (Wine brings its own and hides the gap): the
  # static archive, also over a value cached by an earlier configure.
  find_library(TOLVANE_ZLIB_STATIC NAMES libz.a REQUIRED)
  set(ZLIB_LIBRARY ${TOLVANE_ZLIB_STATIC})
  set(ZLIB_LIBRARY_RELEASE ${TOLVANE_ZLIB_STATIC})
endif()
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)

if(WIN32)
  set(_host_include ${TOLVANE_WIN_PREFIX}/host-include)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_host_include})
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${_host_include})
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
  target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)

  find_library(_curl_lib NAMES libcurl.a curl REQUIRED)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${_curl_lib}
    INTERFACE_INCLUDE_DIRECTORIES ${TOLVANE_WIN_PREFIX}/include)
  target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
  target_link_libraries(CURL::libcurl INTERFACE ZLIB::ZLIB bcrypt advapi32 crypt32 ws2_32)

  find_package(re2 CONFIG REQUIRED)
  add_library(tolvane_re2 INTERFACE)
  target_link_libraries(tolvane_re2 INTERFACE re2::re2)

  find_library(_sodium_lib NAMES libsodium.a sodium REQUIRED)
  add_library(tolvane_sodium INTERFACE)
  target_link_libraries(tolvane_sodium INTERFACE ${_sodium_lib})
  target_include_directories(tolvane_sodium INTERFACE ${TOLVANE_WIN_PREFIX}/include)
  target_compile_definitions(tolvane_sodium INTERFACE SODIUM_STATIC)
else()
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(tolvane_re2 INTERFACE)
  target_link_libraries(tolvane_re2 INTERFACE PkgConfig::RE2)
  add_library(tolvane_sodium INTERFACE)
  target_link_libraries(tolvane_sodium INTERFACE PkgConfig::SODIUM)
  pkg_check_modules(SANE IMPORTED_TARGET sane-backends)
  pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
  pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
endif()
