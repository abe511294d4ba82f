# velmor_windows_resource(TARGET NAME): gives a Windows program its icon (share/icons/TARGET.ico),
# its version information (NAME as the file's description, which Task Manager and Explorer show;
# the project's version, the publisher and copyright from LICENSE) and its application manifest
# (windows/program.manifest.in), through a resource script compiled by windres. Included by the
# programs' CMakeLists.txt only when building for Windows; windows/build takes the installer's
# publisher from what it compiled into the exe.
function(velmor_windows_resource target name)
    set(VELMOR_RC_PROGRAM ${target})
    set(VELMOR_RC_DESCRIPTION "${name}")
    # The copyright holder, as the licence names it, is the publisher.
    file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VELMOR_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
    string(REGEX REPLACE "^Copyright \\([cC]\\) [0-9, -]+ " "" VELMOR_RC_PUBLISHER
        "${VELMOR_RC_COPYRIGHT}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
    set(VELMOR_RC_ICON ${PROJECT_SOURCE_DIR}/share/icons/${target}.ico)
    # FILEVERSION wants four numbers: the fourth is the build's (windows/build gives the count of
    # commits), so that files of two commits tell which is later.
    if(NOT DEFINED VELMOR_BUILD_NUMBER)
        set(VELMOR_BUILD_NUMBER 0)
    endif()
    if(NOT VELMOR_BUILD_NUMBER MATCHES "^[0-9]+$" OR VELMOR_BUILD_NUMBER GREATER 65535)
        message(FATAL_ERROR "VELMOR_BUILD_NUMBER must be a whole number up to 65535, not "
            "\"${VELMOR_BUILD_NUMBER}\"")
    endif()
    set(VELMOR_RC_FILE_VERSION "${PROJECT_VERSION}.${VELMOR_BUILD_NUMBER}")
    string(REPLACE "." "," VELMOR_RC_VERSION_COMMAS "${VELMOR_RC_FILE_VERSION}")
    # An assembly's version wants four numbers too, with dots.
    set(VELMOR_RC_VERSION_DOTS
        "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    set(VELMOR_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/windows/program.manifest.in ${VELMOR_RC_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/windows/program.rc.in ${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    # windres reads the icon and the manifest when it compiles the script: a new one rebuilds it.
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY
        OBJECT_DEPENDS ${VELMOR_RC_ICON} ${VELMOR_RC_MANIFEST})
endfunction()
