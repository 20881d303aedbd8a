# Sources generated at build time; included by the host and image builds,
# which add GENERATED_SOURCES to their object libraries.
set(GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${GENERATED_DIR})

# The 8x16 code-page-437 font, from Debian's console fonts (package
# console-setup-linux). No single font there holds all of CP437: the first
# gives what it has and the others fill the gaps, all of the VGA family.
set(CONSOLE_FONT_DIR /usr/share/consolefonts)
set(CONSOLE_FONTS
    ${CONSOLE_FONT_DIR}/FullGreek-VGA16.psf.gz
    ${CONSOLE_FONT_DIR}/FullCyrSlav-VGA16.psf.gz
    ${CONSOLE_FONT_DIR}/Uni2-VGA16.psf.gz)
add_custom_command(
    OUTPUT ${GENERATED_DIR}/font_8x16.cpp
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/font_gen.py
            ${GENERATED_DIR}/font_8x16.cpp ${CONSOLE_FONTS}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/font_gen.py ${CONSOLE_FONTS}
    COMMENT "Generating the 8x16 CP437 font"
    VERBATIM)

set(GENERATED_SOURCES ${GENERATED_DIR}/font_8x16.cpp)

# The version (project() in CMakeLists.txt) and the source revision, shown
# on screen, in the report, the boot header and the event log's "start" line.
add_custom_target(revision
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${GENERATED_DIR}/revision.h -P ${CMAKE_SOURCE_DIR}/cmake/revision.cmake
    BYPRODUCTS ${GENERATED_DIR}/revision.h
    COMMENT "Reading the source revision")
