# One static library per subsystem, made of every source under its folders and of the sources
# it names.
function(hx_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/Source)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Source)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${HX_WARNINGS}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test program per folder of tests/, linked with the libraries it names.
function(hx_test_folder dir)
  cmake_parse_arguments(ARG "SERIAL" "WHOLE_COST" "DEPS;LABELS" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT found)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${dir}")
  add_executable(${name} ${found})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} hx_test_support GTest::gtest GTest::gmock)
  # SERIAL: the program's tests share files beside the executable, so they never run at once.
  set(lock)
  if(ARG_SERIAL)
    set(lock RESOURCE_LOCK ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "HX_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data" ${lock})
  # The program once more as one process, its tests in their order: a test that passes only
  # alone, or leaves the process in a state a later one trips over, fails here. Run apart from
  # the tests one by one (label whole/...), as both would use the same names at once.
  # WHOLE_COST: its seconds, so that ctest starts the longest first even without times of its own.
  set(cost)
  if(ARG_WHOLE_COST)
    set(cost COST ${ARG_WHOLE_COST})
  endif()
  add_test(NAME whole:${name} COMMAND ${name})
  set_tests_properties(whole:${name} PROPERTIES LABELS "whole/${dir}" TIMEOUT 1200
    ENVIRONMENT "HX_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data" ${lock} ${cost})
endfunction()
