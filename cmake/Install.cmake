# Installation as a desktop tool: the programs and the bench line in bin, a desktop entry and a
# scalable icon for each window program, and the settings for a Debian package
# (`cpack -G DEB` in a build folder). Each program installs its own target; its entry and icon
# are installed here only when the program is part of the build, so that no menu entry points
# at a program that was not installed.


foreach(program velmor-tester velmor-emulator)
    if(TARGET ${program})
        install(FILES ${PROJECT_SOURCE_DIR}/share/applications/${program}.desktop
                DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
        install(FILES ${PROJECT_SOURCE_DIR}/share/icons/hicolor/scalable/apps/${program}.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    endif()
endforeach()

set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "velmor developers")
set(CPACK_PACKAGE_CONTACT "velmor developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tester and emulator for a serial wall-switch module")
# Debian wants the long description in lines of under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "velmor-tester polls and commands a wall-switch module with two relays and a"
    "temperature and humidity sensor on a serial line (38400 baud, 8N1);"
    "velmor-emulator plays the module. Joined by a null-modem line they make a"
    "test bench; velmor-line makes a virtual one out of two pseudo-terminals and"
    "prints the frames that pass.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "velmor developers")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6widgets6, libqt6gui6, libqt6core6, libqt6serialport6")
# The windows are laid out for a narrow sans font with Cyrillic glyphs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2 | fonts-dejavu-core")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
