# Installs the line component of a build tree into a fresh prefix and builds
# the program in consumer/ against that copy, then runs it and checks its
# trace. Run with cmake -P and:
#   MODE            cmake (find_package(line)) or pkg-config (line.pc)
#   BUILD_DIR       the build tree to install from
#   CONFIG          its configuration (for multi-config generators)
#   CONSUMER_DIR    the consumer's sources
#   LIBDIR          the install libdir, relative to the prefix
#   CXX             the C++ compiler of the build tree
#   GENERATOR       its CMake generator
#   EXTRA_FLAGS     flags the library was compiled and must be linked with
#                   (the sanitizer flags of an instrumented build), or empty
#   PKG_CONFIG      the pkg-config program, or empty when there is none

set(expected_trace "Point(int,int)\nPoint(int,int)\nLine()\nLine(int*4)\n(1,2)--------->(3,4)\n~Line()\n~Point()\n~Point()\n")

if(MODE STREQUAL "pkg-config" AND NOT PKG_CONFIG)
  message("SKIPPED: pkg-config is not installed")
  return()
endif()

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temp_root "$ENV{TMPDIR}")
else()
  set(temp_root "/tmp")
endif()
string(RANDOM LENGTH 12 token)
set(work "${temp_root}/line-installed-${MODE}-${token}")
if(EXISTS "${work}")
  message(FATAL_ERROR "${work} exists already")
endif()
file(MAKE_DIRECTORY "${work}")
set(prefix "${work}/prefix")

function(give_up why)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${why}")
endfunction()

# Runs a command; gives up with its output if it fails.
function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    give_up("${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# A single-configuration build tree without a build type has no
# configuration to name.
set(config_option)
if(CONFIG)
  set(config_option --config "${CONFIG}")
endif()
run_step("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" ${config_option} --prefix "${prefix}" --component line)
set(program "${work}/line_consumer")

if(MODE STREQUAL "cmake")
  set(consumer_build "${work}/build")
  run_step("configuring the consumer" ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${consumer_build}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_BUILD_TYPE=${CONFIG}"
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${work}")
  run_step("building the consumer" ${CMAKE_COMMAND} --build "${consumer_build}" ${config_option})
elseif(MODE STREQUAL "pkg-config")
  run_step("pkg-config" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig"
    "${PKG_CONFIG}" --cflags --libs line)
  string(STRIP "${step_output}" line_flags)
  if(NOT line_flags MATCHES "(^| )-lline( |$)")
    give_up("pkg-config gave no -lline: ${line_flags}")
  endif()
  separate_arguments(line_flags UNIX_COMMAND "${line_flags}")
  separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")
  run_step("compiling the consumer with pkg-config's flags" "${CXX}" -std=c++17 -Wall -Wextra -Wpedantic -Werror
    ${extra_flags} "${CONSUMER_DIR}/main.cpp" ${line_flags} -o "${program}")
else()
  give_up("unknown MODE '${MODE}'")
endif()

run_step("running the consumer" "${program}")
if(NOT step_output STREQUAL expected_trace)
  give_up("the consumer wrote:\n${step_output}\ninstead of:\n${expected_trace}")
endif()
file(REMOVE_RECURSE "${work}")
message("the installed line library works through ${MODE}")
