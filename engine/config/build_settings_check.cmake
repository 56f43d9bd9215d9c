# Checks the build settings reader of cmake/build_settings.cmake: run as
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P build_settings_check.cmake
# With -DCONF=<file> it only generates from that file (the failing cases run that way, each in its
# own cmake process, since the reader stops the configure step with FATAL_ERROR).
cmake_minimum_required(VERSION 3.25)

if(DEFINED CONF)
  set(CMAKE_SOURCE_DIR "${SOURCE_DIR}")
  set(CMAKE_BINARY_DIR "${WORK_DIR}/out")
  set(MC_BUILD_SETTINGS "${CONF}")
  include("${SOURCE_DIR}/cmake/build_settings.cmake")
  mc_generate_build_settings(out)
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/table.json" "[]")
set(good_key "store_cipher_key = 0123456789abcdef0123456789abcdef\n")
set(good_rest "keyed_blob_password = pw\nwhite_label_table_file = table.json\n")

function(run name body out_result out_output)
  file(WRITE "${WORK_DIR}/${name}.conf" "${body}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${SOURCE_DIR}" "-DWORK_DIR=${WORK_DIR}"
                          "-DCONF=${WORK_DIR}/${name}.conf" -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

function(expect_failure name body message)
  run(${name} "${body}" result output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # CMake wraps long messages
  if(result EQUAL 0 OR NOT output MATCHES "${message}")
    message(FATAL_ERROR "${name}: expected a failure matching `${message}`, got ${result}:\n${output}")
  endif()
endfunction()

# Values keep every byte after the first "=" (spaces around it trimmed), CMake's list characters
# included; comments are whole lines only.
run(good "# comment\n  ${good_key}keyed_blob_password = a;b[c]d\\\\e#f=g \nwhite_label_table_file = table.json\n"
    result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "good: ${output}")
endif()
file(READ "${WORK_DIR}/out/generated/engine/config/build_settings_data.cpp" generated)
foreach(want "{\"keyed_blob_password\", value_1, 14}"
             "0x61,0x3b,0x62,0x5b,0x63,0x5d,0x64,0x5c,0x5c,0x65,0x23,0x66,0x3d,0x67,"
             "{\"white_label_table\", value_2, 2}")
  string(FIND "${generated}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "good: `${want}` not in the generated source:\n${generated}")
  endif()
endforeach()

expect_failure(short_key "store_cipher_key = short\n${good_rest}" "has 5 bytes, expected 32")
expect_failure(twice "${good_key}${good_rest}keyed_blob_password = again\n" "setting `keyed_blob_password` given twice")
expect_failure(missing "${good_key}white_label_table_file = table.json\n" "required setting `keyed_blob_password` is missing")
expect_failure(no_equals "oops\n" "expected `key = value`")
expect_failure(bad_name "Bad-Key = 1\n" "bad setting name `Bad-Key`")
expect_failure(no_file "${good_key}keyed_blob_password = pw\nwhite_label_table_file = nowhere.json\n" "file not found")
message(STATUS "build settings reader: all cases pass")
