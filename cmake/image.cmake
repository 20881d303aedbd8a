# The boot image: i386, freestanding, position-independent, no SSE. Code
# generation stops at the Pentium (no CMOV), the oldest processor it boots on.
set(IMAGE_FLAGS
    -m32 -march=i586 -ffreestanding -fno-exceptions -fno-rtti -nostdlib
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-stack-protector
    -fpic -fno-plt -fvisibility=hidden
    -mno-mmx -mno-sse -mno-sse2 -mno-3dnow -mno-avx -mno-red-zone
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-strict-aliasing -O2
    # A call graph with frame sizes per object (.ci beside the .o), from
    # which the build checks the stacks that have a fixed size.
    -fcallgraph-info=su)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${IMAGE_FLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${WARN}>"
                    "$<$<COMPILE_LANGUAGE:ASM>:-m32>"
                    "$<$<COMPILE_LANGUAGE:ASM>:-fpic>")
add_compile_definitions(DRVK_IMAGE=1)
include_directories(${SRC} ${CMAKE_BINARY_DIR}/generated)

include(${CMAKE_SOURCE_DIR}/cmake/generated.cmake OPTIONAL)

# The 16-bit start code of the other processors is part of the image.
set(AP_TRAMPOLINE_SRC ${SRC}/startup/ap_trampoline.S16)
set_source_files_properties(${AP_TRAMPOLINE_SRC} PROPERTIES LANGUAGE ASM
                            COMPILE_OPTIONS "-x;assembler-with-cpp")

add_library(drvk_objs OBJECT ${PORTABLE_SOURCES} ${X86_SOURCES} ${ASM_SOURCES} ${AP_TRAMPOLINE_SRC}
            ${GENERATED_SOURCES})
add_dependencies(drvk_objs revision)
# No compiler cache for these objects: a cache hit gives back the object but
# not the call-graph file written beside it, and the stack check needs every
# one of them.
set_target_properties(drvk_objs PROPERTIES CXX_COMPILER_LAUNCHER "" C_COMPILER_LAUNCHER "")

# Link check: every object linked together with no library at all. An
# undefined symbol (a libgcc helper, a libstdc++ routine, a missing
# definition) fails the build.
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/linkcheck.elf
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -static -Wl,--no-undefined
            -Wl,-e,0 -o ${CMAKE_BINARY_DIR}/linkcheck.elf $<TARGET_OBJECTS:drvk_objs>
    DEPENDS $<TARGET_OBJECTS:drvk_objs>
    COMMAND_EXPAND_LISTS
    COMMENT "Checking that the freestanding objects need no outside symbol")
add_custom_target(linkcheck ALL DEPENDS ${CMAKE_BINARY_DIR}/linkcheck.elf)

# The boot image itself is linked and packed by cmake/boot_image.cmake.
include(${CMAKE_SOURCE_DIR}/cmake/boot_image.cmake OPTIONAL)
