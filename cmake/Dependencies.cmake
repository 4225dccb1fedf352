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

# A header-only library from Debian's include folder. The MinGW build sees it
# through a folder of its own that holds that library alone, as for Asio.
function(header_only_library target header folder package)
    if(NOT EXISTS /usr/include/${header})
        message(FATAL_ERROR "${target} is missing: install ${package} (tools/setup.sh does)")
    endif()
    add_library(${target} INTERFACE)
    if(WIN32)
        set(_dir ${CMAKE_BINARY_DIR}/deps/${target}-include)
        file(MAKE_DIRECTORY ${_dir})
        file(CREATE_LINK /usr/include/${folder} ${_dir}/${folder} SYMBOLIC)
        target_include_directories(${target} SYSTEM INTERFACE ${_dir})
    endif()
endfunction()

# CLI11: the client's command line.
header_only_library(cli11 CLI/CLI.hpp CLI libcli11-dev)
# nlohmann-json: the operator's status document.
header_only_library(nlohmann_json_headers nlohmann/json.hpp nlohmann nlohmann-json3-dev)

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
