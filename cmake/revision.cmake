# Writes revision.h with the program's version (VERSION, from project()) and
# the seven-hex-digit source revision, rewriting it only when either changed
# so that a build without new commits does not recompile anything. Run at
# every build by the `revision` target.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
    set(rev "0000000")
endif()
string(SUBSTRING "${rev}0000000" 0 7 rev)
if(NOT VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "revision.cmake: no program version given (-DVERSION=...)")
endif()
set(text "#pragma once\n#define DRVK_VERSION \"${VERSION}\"\n#define DRVK_SOURCE_REVISION \"${rev}\"\n")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
    file(WRITE ${OUTPUT} "${text}")
endif()
