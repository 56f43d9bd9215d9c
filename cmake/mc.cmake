# Module helpers. A module is one folder: its .cpp files (less *_test, *_fuzz, *_bench) make a
# static library, its *_test.cpp files one GoogleTest program registered with CTest.

add_library(mc_base INTERFACE)
target_include_directories(mc_base INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_features(mc_base INTERFACE cxx_std_23)
target_link_libraries(mc_base INTERFACE fmt::fmt Threads::Threads)

# mc_module(<name> [DEPS libs…] [PRIVATE_DEPS libs…] [TEST_DEPS libs…] [SOURCES extra…])
function(mc_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  list(APPEND srcs ${M_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC mc_base ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE mc_base ${M_DEPS})
  endif()
  if(name MATCHES "^engine_")
    set_property(GLOBAL APPEND PROPERTY MC_ENGINE_MODULES ${name})
  endif()
  # The module graph (what the module links, not its tests) for the cycle check.
  set(links ${M_DEPS} ${M_PRIVATE_DEPS})
  list(JOIN links " " links)
  set_property(GLOBAL APPEND PROPERTY MC_MODULE_GRAPH "${name}: ${links}")

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND MC_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT 300 ENVIRONMENT "MC_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

function(mc_add_module_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# `engine` is the whole engine: every engine_* module.
function(mc_finish_engine)
  get_property(mods GLOBAL PROPERTY MC_ENGINE_MODULES)
  add_library(engine INTERFACE)
  target_link_libraries(engine INTERFACE ${mods})
endfunction()

# Writes the module graph and registers the test that fails on any cycle in it: module
# dependencies run one way.
function(mc_check_module_graph)
  get_property(lines GLOBAL PROPERTY MC_MODULE_GRAPH)
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/module-graph.txt "${text}\n")
  find_program(MC_PYTHON3_FOR_GRAPH python3)
  if(MC_BUILD_TESTS AND MC_PYTHON3_FOR_GRAPH)
    add_test(NAME module_graph_has_no_cycles
             COMMAND ${MC_PYTHON3_FOR_GRAPH} ${CMAKE_SOURCE_DIR}/scripts/check-module-cycles.py
                     ${CMAKE_BINARY_DIR}/module-graph.txt)
  endif()
endfunction()
