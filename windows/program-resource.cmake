# velmor_windows_resource(TARGET DESCRIPTION): gives a Windows program its icon
# (share/icons/TARGET.ico) and its version information (the project's version, the publisher and
# copyright from LICENSE), through a resource script compiled by windres. Included by the
# programs' CMakeLists.txt only when building for Windows; windows/build takes the installer's
# publisher from what it compiled into the exe.
function(velmor_windows_resource target description)
    set(VELMOR_RC_PROGRAM ${target})
    set(VELMOR_RC_DESCRIPTION "${description}")
    # The copyright holder, as the licence names it, is the publisher.
    file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VELMOR_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
    string(REGEX REPLACE "^Copyright \\([cC]\\) [0-9, -]+ " "" VELMOR_RC_PUBLISHER
        "${VELMOR_RC_COPYRIGHT}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
    set(VELMOR_RC_ICON ${PROJECT_SOURCE_DIR}/share/icons/${target}.ico)
    # FILEVERSION wants four numbers.
    set(VELMOR_RC_VERSION_COMMAS
        "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
    configure_file(${PROJECT_SOURCE_DIR}/windows/program.rc.in ${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    # windres reads the icon when it compiles the script: a new icon rebuilds it.
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY
        OBJECT_DEPENDS ${VELMOR_RC_ICON})
endfunction()
