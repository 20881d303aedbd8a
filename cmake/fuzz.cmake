# Fuzz build: clang's libFuzzer with AddressSanitizer and UBSan. Every
# tests/fuzz/fuzz_<name>.cpp becomes the executable fuzz_<name>, linked with
# the portable sources and the simulated PC. Parsers are fuzzed over byte
# spans; nothing here maps physical memory.
set(FUZZ_FLAGS -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all)
add_compile_options(${FUZZ_FLAGS})
add_compile_definitions(DRVK_HOSTED=1)

find_package(Threads REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/generated.cmake OPTIONAL)

# Warnings are shown but do not stop this build: it is compiled by a second
# compiler, and the gcc builds are the ones that hold the line.
add_library(drvk_fuzz OBJECT ${PORTABLE_SOURCES} ${HOSTED_SOURCES} ${GENERATED_SOURCES})
add_dependencies(drvk_fuzz revision)
target_include_directories(drvk_fuzz PUBLIC ${SRC} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(drvk_fuzz PRIVATE -Wall -Wextra -Wno-missing-field-initializers -fno-exceptions -fno-rtti)

file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
foreach(fuzz_src ${FUZZ_TARGETS})
    get_filename_component(name ${fuzz_src} NAME_WE)
    add_executable(${name} ${fuzz_src} $<TARGET_OBJECTS:drvk_fuzz>)
    target_include_directories(${name} PRIVATE ${SRC} ${CMAKE_BINARY_DIR}/generated)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE Threads::Threads)
endforeach()
