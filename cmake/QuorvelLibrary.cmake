# Each subsystem folder is one static library made of every .cpp file in it, so adding a unit
# to a subsystem needs no build change.
function(quorvel_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# One GoogleTest executable per test folder; black-box tests find the program through QUORVEL_BINARY.
function(quorvel_test name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_BINARY="$<TARGET_FILE:quorvel>"
    QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} quorvel)
  # A program whose tests must run through another (QUORVEL_TEST_EXECUTOR_<name>): listed and run
  # through it alike.
  if(DEFINED QUORVEL_TEST_EXECUTOR_${name})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QUORVEL_TEST_EXECUTOR_${name}})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
