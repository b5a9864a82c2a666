# tarn_package([NAME n] [DEPS targets...] [TEST_DEPS targets...])
#   One static library per folder from its *.cpp files (tests excluded); the target is named after
#   the folder unless NAME is given. Files named *_test.cpp form the folder's test program
#   "<name>_test", registered with CTest one case at a time.
function(tarn_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  if(P_NAME)
    set(name ${P_NAME})
  else()
    get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  if(tests)
    tarn_test(${name}_test SOURCES ${tests} DEPS ${name} ${P_TEST_DEPS})
  endif()
endfunction()

# A test program's files compile in batches of a few as one unit each: the templates they share
# (gtest's, the record types', Boost's) are then instantiated and compiled once per batch rather
# than once per file, which is most of a fresh build's time. Test files therefore keep their
# helpers in anonymous namespaces under names of their own and define no macros.
option(TARN_UNITY_TESTS "Compile test programs as unity builds" ON)
set(TARN_UNITY_BATCH 6 CACHE STRING "Test files per unity unit")

# tarn_test(name SOURCES files... DEPS targets... [LABEL label]): a GoogleTest program registered
# with CTest, its cases carrying the label.
function(tarn_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TARN_UNITY_TESTS}
                        UNITY_BUILD_BATCH_SIZE ${TARN_UNITY_BATCH})
  target_link_libraries(${name} PRIVATE ${T_DEPS} testmain GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # Tests find the tree and the built programs through these, also when run by hand.
  target_compile_definitions(${name} PRIVATE TARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             TARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(T_LABEL)
    list(APPEND props LABELS ${T_LABEL})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
