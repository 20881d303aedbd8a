# drvk.bin: the 4 KB boot header (boot sector, Linux set-up header, 16-bit
# set-up, PE headers) assembled on its own, the protected-mode image linked
# position-independent at 0 from every freestanding object, and the two
# packed together by tools/pack_image.py, which computes the size-dependent
# header and PE fields from the linked image.
find_program(DRVK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT DRVK_PYTHON)
    set(DRVK_PYTHON /usr/bin/python3)
endif()

set(BOOT_HEADER_SRC ${CMAKE_SOURCE_DIR}/src/startup/boot_header.S16)
set(IMAGE_LDS ${CMAKE_SOURCE_DIR}/src/startup/drvk.ld)
set(PACK_TOOL ${CMAKE_SOURCE_DIR}/tools/pack_image.py)

add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/boot_header.bin
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -x assembler-with-cpp -I ${GENERATED_DIR}
            -c ${BOOT_HEADER_SRC} -o ${CMAKE_BINARY_DIR}/boot_header.o
    COMMAND ${CMAKE_OBJCOPY} -O binary -j .header ${CMAKE_BINARY_DIR}/boot_header.o
            ${CMAKE_BINARY_DIR}/boot_header.bin
    DEPENDS ${BOOT_HEADER_SRC} ${GENERATED_DIR}/revision.h
    COMMENT "Assembling the 16-bit boot header")

# Symbols kept in the image's dynamic symbol table, for loaders, debuggers
# and the program's own start-up code of other processors.
set(IMAGE_KEPT_SYMBOLS startup32 efi_handover startup efi_boot call_on_stack gdt gdt_end idt
    idt_descr pml4 pdp pd0 pd1 pd2 pd3 boot_params_addr _start _etext _etext_ro _data _edata
    _bss _stacks _end)
set(IMAGE_EXPORTS)
foreach(sym ${IMAGE_KEPT_SYMBOLS})
    list(APPEND IMAGE_EXPORTS --export-dynamic-symbol=${sym})
endforeach()

add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/drvk.elf
    COMMAND ${CMAKE_LINKER} -m elf_i386 -pie --no-dynamic-linker --no-undefined
            -z noexecstack -z norelro --hash-style=sysv ${IMAGE_EXPORTS} -T ${IMAGE_LDS}
            -o ${CMAKE_BINARY_DIR}/drvk.elf $<TARGET_OBJECTS:drvk_objs>
    DEPENDS $<TARGET_OBJECTS:drvk_objs> ${IMAGE_LDS}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the protected-mode image")

add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/drvk.bin
    COMMAND ${DRVK_PYTHON} ${PACK_TOOL} --header ${CMAKE_BINARY_DIR}/boot_header.bin
            --elf ${CMAKE_BINARY_DIR}/drvk.elf --out ${CMAKE_BINARY_DIR}/drvk.bin
            --version ${PROJECT_VERSION}
    DEPENDS ${CMAKE_BINARY_DIR}/boot_header.bin ${CMAKE_BINARY_DIR}/drvk.elf ${PACK_TOOL}
    COMMENT "Packing drvk.bin")

# The start-up path runs on a small stack of its own (STARTUP_STACK_SIZE in
# startup32.S) until the processor knows its number: the calls it makes
# there must fit, or the build fails.
set(STARTUP_ASM ${CMAKE_SOURCE_DIR}/src/startup/startup32.S)
set(CHECK_STACK_TOOL ${CMAKE_SOURCE_DIR}/tools/check_stack.py)
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/startup_stack.ok
    COMMAND ${DRVK_PYTHON} ${CHECK_STACK_TOOL} --root startup_cpu_number
            --budget-define STARTUP_STACK_SIZE --from ${STARTUP_ASM}
            ${CMAKE_BINARY_DIR}/CMakeFiles/drvk_objs.dir
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/startup_stack.ok
    DEPENDS $<TARGET_OBJECTS:drvk_objs> ${STARTUP_ASM} ${CHECK_STACK_TOOL}
    COMMAND_EXPAND_LISTS
    COMMENT "Checking the start-up stack")

add_custom_target(boot_image ALL DEPENDS ${CMAKE_BINARY_DIR}/drvk.bin ${CMAKE_BINARY_DIR}/startup_stack.ok)
