# Installation as a desktop tool: the programs and the bench line in bin, a desktop entry, icons
# (scalable, and rendered at six sizes) and a manual page for each program, the licence and the
# changelog, and the settings for a Debian package (`cpack -G DEB` in a build folder). Each
# program installs its own target; its entry, icons and page are installed here only when the
# program is part of the build, so that nothing installed points at a program that was not.
#
# The copyright file and the changelog are Debian's own formats (packaging/debian/); they are
# installed by `cmake --install` too, where they are the licence and the release notes.

# Manual pages and the changelog are shipped compressed. gzip -n leaves the file name and time
# stamp out of the header, so that two builds of one source give the same bytes. The output's
# folder is made first: Ninja makes it for a command's output, Make does not.
find_program(VELMOR_GZIP gzip REQUIRED)
set(velmor_compressed)
function(velmor_compress source output)
    get_filename_component(folder ${output} DIRECTORY)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${VELMOR_GZIP} ${source} ${output}
        DEPENDS ${source} VERBATIM)
    set(velmor_compressed ${velmor_compressed} ${output} PARENT_SCOPE)
endfunction()

# A prefix with a `;` in it installs and uninstalls, given where CMake takes it whole: at the
# install. Given here, CMake takes it for a list of paths and makes each part of it a full path
# ("a;b" becomes "a;$PWD/b"), so the install would go elsewhere than asked.
if(CMAKE_INSTALL_PREFIX MATCHES ";")
    message(FATAL_ERROR "CMAKE_INSTALL_PREFIX (now ${CMAKE_INSTALL_PREFIX}) holds a \";\": "
        "CMake takes a value given here for a list, and made each part of it a full path. "
        "Configure with another prefix, and give this one to the install, which takes it whole: "
        "cmake --install ${PROJECT_BINARY_DIR} --prefix \"PREFIX\"")
endif()

# Every folder the install puts files in, for the uninstall's record (below): the programs go to
# bin from their own folders, the rest through velmor_install_files. Unlike the prefix, these
# folders cannot hold a `;` at all: CMake would split them into two destinations.
foreach(folder BINDIR MANDIR DATADIR DOCDIR)
    if(CMAKE_INSTALL_${folder} MATCHES ";")
        message(FATAL_ERROR "CMAKE_INSTALL_${folder} (${CMAKE_INSTALL_${folder}}) holds a \";\", "
            "which CMake takes for a list separator: choose a folder without one")
    endif()
endforeach()
set(velmor_install_folders ${CMAKE_INSTALL_BINDIR})
# The programs load their serial-port half from ../lib/velmor/modules beside their own folder.
if(TARGET velmor-serial-device)
    if(NOT CMAKE_INSTALL_BINDIR MATCHES "^[^/]+$")
        message(FATAL_ERROR "CMAKE_INSTALL_BINDIR (now ${CMAKE_INSTALL_BINDIR}) must be one folder "
            "of the prefix, as bin is: the programs find their serial-port module at "
            "../lib/velmor/modules from their own folder")
    endif()
    install(TARGETS velmor-serial-device LIBRARY DESTINATION lib/velmor/modules)
    list(APPEND velmor_install_folders lib/velmor/modules)
endif()
function(velmor_install_files destination)
    install(FILES ${ARGN} DESTINATION ${destination})
    set(velmor_install_folders ${velmor_install_folders} ${destination} PARENT_SCOPE)
endfunction()

set(velmor_programs)
foreach(program velmor-tester velmor-emulator velmor-line velmor-plot)
    if(NOT TARGET ${program})
        continue()
    endif()
    list(APPEND velmor_programs ${program})
    set(page ${PROJECT_BINARY_DIR}/share/man/man1/${program}.1.gz)
    velmor_compress(${PROJECT_SOURCE_DIR}/share/man/man1/${program}.1 ${page})
    velmor_install_files(${CMAKE_INSTALL_MANDIR}/man1 ${page})
    if(program MATCHES "^velmor-(line|plot)$") # command-line tools: no entry, no icon
        continue()
    endif()
    velmor_install_files(${CMAKE_INSTALL_DATADIR}/applications
        ${PROJECT_SOURCE_DIR}/share/applications/${program}.desktop)
    velmor_install_files(${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        ${PROJECT_SOURCE_DIR}/share/icons/hicolor/scalable/apps/${program}.svg)
    foreach(size 16 32 48 64 128 256)
        velmor_install_files(${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            ${PROJECT_SOURCE_DIR}/share/icons/hicolor/${size}x${size}/apps/${program}.png)
    endforeach()
endforeach()

# A native package: its changelog is changelog.gz (changelog.Debian.gz is for a package of
# someone else's upstream release).
set(velmor_changelog ${PROJECT_BINARY_DIR}/share/doc/velmor/changelog.gz)
velmor_compress(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${velmor_changelog})
velmor_install_files(${CMAKE_INSTALL_DOCDIR}
    ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${velmor_changelog})
add_custom_target(velmor_compressed_docs ALL DEPENDS ${velmor_compressed})

# A stripped install (`cmake --install --strip`, and every package) also drops the compiler's
# version notes, which nothing at run time reads.
if(CMAKE_STRIP)
    string(CONFIGURE [[
        if(CMAKE_INSTALL_DO_STRIP)
            foreach(program @velmor_programs@)
                execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment
                    "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
            endforeach()
        endif()
    ]] velmor_strip_comments @ONLY)
    install(CODE "${velmor_strip_comments}")
endif()

# The uninstall's record (cmake/InstallRecord.cmake). Its first half runs before any file is
# installed: the top-level CMakeLists.txt names this script ahead of every other install rule.
# The second half runs last, after the stripping.
list(REMOVE_DUPLICATES velmor_install_folders)
set(velmor_record ${PROJECT_BINARY_DIR}/velmor-installed.txt)
file(CONFIGURE OUTPUT ${VELMOR_INSTALL_BEGIN} CONTENT [[
include("@PROJECT_SOURCE_DIR@/cmake/InstallRecord.cmake")
velmor_record_begin("@velmor_install_folders@")
]] @ONLY)
install(CODE "velmor_record_end(\"${velmor_record}\")")
add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DVELMOR_RECORD=${velmor_record}
        -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
    COMMENT "Removing what the installs from this build folder wrote" VERBATIM)

# `cmake --build DIR --target package` makes the Debian package. cpack installs into a staging
# tree of its own under DESTDIR, which leaves the uninstall's record alone.
if(NOT WIN32)
    set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "The velmor developers")
set(CPACK_PACKAGE_CONTACT "velmor developers <velmor@users.noreply.github.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tester and emulator for a serial wall-switch module")
# Debian wants the long description in lines of under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "velmor-tester polls and commands a wall-switch module with two relays and a"
    "temperature and humidity sensor on a serial line (38400 baud, 8N1);"
    "velmor-emulator plays the module. Joined by a null-modem line they make a"
    "test bench; velmor-line makes a virtual one out of two pseudo-terminals and"
    "prints the frames that pass; velmor-plot draws a run from its log or csv.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The libraries and their versions come from the programs themselves, through dpkg-shlibdeps
# (Qt Svg for velmor-plot among them; the offscreen platform it paints on is Qt Gui's own).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's translation of its standard buttons, loaded for the user's language, is no library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-translations-l10n)
# The windows are laid out for a narrow sans font with Cyrillic glyphs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2 | fonts-dejavu-core")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
