# Third-party code comes from Debian packages only; nothing is committed.

find_package(Threads REQUIRED)

# GoogleTest, built from Debian's sources for either target.
if(BUILD_TESTING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Standalone Asio (header only).
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
    # The MinGW include path must never see /usr/include: expose Asio alone.
    set(_asio_dir ${CMAKE_BINARY_DIR}/deps/asio-include)
    file(MAKE_DIRECTORY ${_asio_dir})
    file(CREATE_LINK /usr/include/asio ${_asio_dir}/asio SYMBOLIC)
    file(CREATE_LINK /usr/include/asio.hpp ${_asio_dir}/asio.hpp SYMBOLIC)
    target_include_directories(asio SYSTEM INTERFACE ${_asio_dir})
    target_link_libraries(asio INTERFACE ws2_32 mswsock)
else()
    target_link_libraries(asio INTERFACE Threads::Threads)
endif()

# CLI11 (header only): the client's command line.
if(NOT EXISTS /usr/include/CLI/CLI.hpp)
    message(FATAL_ERROR "CLI11 is missing: install libcli11-dev (tools/setup.sh does)")
endif()
add_library(cli11 INTERFACE)
if(WIN32)
    # As for Asio: the MinGW include path sees CLI11 alone.
    set(_cli11_dir ${CMAKE_BINARY_DIR}/deps/cli11-include)
    file(MAKE_DIRECTORY ${_cli11_dir})
    file(CREATE_LINK /usr/include/CLI ${_cli11_dir}/CLI SYMBOLIC)
    target_include_directories(cli11 SYSTEM INTERFACE ${_cli11_dir})
endif()

# nlohmann-json (header only): the operator's status document.
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann-json is missing: install nlohmann-json3-dev (tools/setup.sh does)")
endif()
add_library(nlohmann_json_headers INTERFACE)
if(WIN32)
    # As for Asio: the MinGW include path sees nlohmann-json alone.
    set(_json_dir ${CMAKE_BINARY_DIR}/deps/json-include)
    file(MAKE_DIRECTORY ${_json_dir})
    file(CREATE_LINK /usr/include/nlohmann ${_json_dir}/nlohmann SYMBOLIC)
    target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${_json_dir})
endif()

# libsodium: the Linux data protection.
if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
endif()

# SQLite: Debian's library on Linux; on Windows the same release's amalgamation,
# generated from Debian's source package and compiled in.
if(WIN32)
    set(_sqlite_dir ${CMAKE_BINARY_DIR}/deps/sqlite)
    if(NOT EXISTS ${_sqlite_dir}/sqlite3.c)
        message(STATUS "Generating the SQLite amalgamation in ${_sqlite_dir}")
        execute_process(
            COMMAND bash ${CMAKE_SOURCE_DIR}/tools/sqlite-amalgamation.sh ${_sqlite_dir}
            RESULT_VARIABLE _sqlite_rc)
        if(NOT _sqlite_rc EQUAL 0)
            message(FATAL_ERROR "Could not generate the SQLite amalgamation")
        endif()
    endif()
    add_library(sqlite3 STATIC ${_sqlite_dir}/sqlite3.c)
    target_include_directories(sqlite3 SYSTEM PUBLIC ${_sqlite_dir})
    target_compile_definitions(sqlite3 PUBLIC SQLITE_THREADSAFE=1
        PRIVATE SQLITE_DEFAULT_WAL_SYNCHRONOUS=1 SQLITE_OMIT_LOAD_EXTENSION)
    target_compile_options(sqlite3 PRIVATE -O2 -w)
    add_library(SQLite::SQLite3 ALIAS sqlite3)
else()
    find_package(SQLite3 REQUIRED)
endif()
