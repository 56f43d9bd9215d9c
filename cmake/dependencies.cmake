# Third-party libraries, all from Debian packages installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
if(MC_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MC_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast: coroutines, no deprecated names, and no separate Boost.System library.
add_library(mc_asio INTERFACE)
target_link_libraries(mc_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(mc_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# Node-API C headers come from the npm package node-api-headers.
set(MC_NODE_API_INCLUDE ${CMAKE_SOURCE_DIR}/node_modules/node-api-headers/include)
