# Host builds: the portable sources plus the simulated PC, and GoogleTest.
enable_testing()

set(HOST_FLAGS -fno-omit-frame-pointer)
set(HOST_LINK)
if(DRVK_TARGET STREQUAL "asan")
    list(APPEND HOST_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
    list(APPEND HOST_LINK -fsanitize=address,undefined)
elseif(DRVK_TARGET STREQUAL "tsan")
    list(APPEND HOST_FLAGS -fsanitize=thread -Wno-tsan)
    list(APPEND HOST_LINK -fsanitize=thread)
elseif(DRVK_TARGET STREQUAL "host32")
    # Built -m32 and linked statically so that qemu-i386 runs it without
    # an i386 dynamic loader.
    list(APPEND HOST_FLAGS -m32 -march=i686)
    list(APPEND HOST_LINK -m32 -static)
endif()
add_compile_options(${HOST_FLAGS})
add_link_options(${HOST_LINK})
add_compile_definitions(DRVK_HOSTED=1)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

find_package(Threads REQUIRED)

include(${CMAKE_SOURCE_DIR}/cmake/generated.cmake OPTIONAL)

# The -m32 build runs the image's own i386 stack switch.
if(DRVK_TARGET STREQUAL "host32")
    enable_language(ASM)
    list(APPEND HOSTED_SOURCES ${SRC}/control/call_on_stack.S)
endif()

# One object library, linked whole into every test executable: each test
# runs against the same objects the other tests and drvk-sim use.
add_library(drvk_host OBJECT ${PORTABLE_SOURCES} ${HOSTED_SOURCES} ${GENERATED_SOURCES})
add_dependencies(drvk_host revision)
target_include_directories(drvk_host PUBLIC ${SRC} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(drvk_host PRIVATE ${WARN} -fno-exceptions -fno-rtti)

set(TEST_EMULATOR)
if(DRVK_TARGET STREQUAL "host32")
    set(TEST_EMULATOR qemu-i386)
endif()

# One executable per test file.
file(GLOB UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
foreach(test_src ${UNIT_TESTS})
    get_filename_component(name ${test_src} NAME_WE)
    add_executable(${name} ${test_src} $<TARGET_OBJECTS:drvk_host>)
    target_include_directories(${name} PRIVATE ${SRC} ${CMAKE_BINARY_DIR}/generated
                               ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
    add_test(NAME ${name} COMMAND ${TEST_EMULATOR} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    # Tests of the coordination code also run under ThreadSanitizer.
    if(name MATCHES "^test_(barrier|lock|coord|whole)")
        set_tests_properties(${name} PROPERTIES LABELS tsan)
    endif()
endforeach()

# drvk-sim: the whole program on the simulated PC as a command.
if(DRVK_TARGET STREQUAL "host")
    add_executable(drvk-sim ${CMAKE_SOURCE_DIR}/tools/sim/drvk_sim.cpp $<TARGET_OBJECTS:drvk_host>)
    target_include_directories(drvk-sim PRIVATE ${SRC} ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_options(drvk-sim PRIVATE ${WARN})
    target_link_libraries(drvk-sim PRIVATE Threads::Threads)
endif()

# Benchmarks and other host-only tools add themselves here.
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt AND DRVK_TARGET STREQUAL "host")
    add_subdirectory(${CMAKE_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
endif()

# The whole program built again with a thirteenth test in its descriptor
# table, run by tests/unit/extra_test: a test added to the table alone must
# build and run. Only in the plain host build (the others repeat nothing it
# shows).
if(DRVK_TARGET STREQUAL "host")
    add_library(drvk_host_extra_test OBJECT ${PORTABLE_SOURCES} ${HOSTED_SOURCES} ${GENERATED_SOURCES})
    add_dependencies(drvk_host_extra_test revision)
    target_include_directories(drvk_host_extra_test PUBLIC ${SRC} ${CMAKE_BINARY_DIR}/generated)
    target_compile_definitions(drvk_host_extra_test PUBLIC DRVK_EXTRA_TEST_FOR_TESTS=1)
    target_compile_options(drvk_host_extra_test PRIVATE ${WARN} -fno-exceptions -fno-rtti)
    add_executable(test_extra_test ${CMAKE_SOURCE_DIR}/tests/unit/extra_test/test_extra_test.cpp
                   $<TARGET_OBJECTS:drvk_host_extra_test>)
    target_include_directories(test_extra_test PRIVATE ${SRC} ${CMAKE_BINARY_DIR}/generated
                               ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_definitions(test_extra_test PRIVATE DRVK_EXTRA_TEST_FOR_TESTS=1)
    target_compile_options(test_extra_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    target_link_libraries(test_extra_test PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
    add_test(NAME test_extra_test COMMAND $<TARGET_FILE:test_extra_test>)
    set_tests_properties(test_extra_test PROPERTIES TIMEOUT 600)
endif()
