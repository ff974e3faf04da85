# vorn_component(<target> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per component folder. Sources are every *.cpp under
# src/ (new files are picked up on the next build); a folder without sources
# yet becomes an interface library so dependants can already link to it.
# Tests: every tests/<name>_test.cpp (or any *.cpp there) becomes its own
# GoogleTest executable <target>_<name>, registered with CTest as such, so a
# component's test files build and fail independently. Test data paths are passed as
# VORN_SOURCE_DIR (repository root) and VORN_SHARED_DATA_DIR (peer data).
function(vorn_component target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(VORN_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    foreach(test_src ${tests})
      get_filename_component(stem ${test_src} NAME_WE)
      string(REGEX REPLACE "_test$" "" stem ${stem})
      set(exe ${target}_${stem})
      add_executable(${exe} ${test_src})
      target_link_libraries(${exe} PRIVATE ${target} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gtest_main Threads::Threads)
      target_compile_definitions(${exe} PRIVATE
        VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VORN_SHARED_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/data")
      add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endforeach()
  endif()
endfunction()
