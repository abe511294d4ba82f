; The velmor installer for Windows 64-bit, made by windows/build with makensis:
;   makensis -DVERSION=1.0.0 -DPUBLISHER=NAME -DCOPYRIGHT=TEXT -DSTAGE=DIR -DFILES=files.nsh
;            -DOUTFILE=setup.exe -DSIZE_KB=N -DICON=velmor-tester.ico installer.nsi
; STAGE holds the files as they are installed (the programs, the Qt and runtime DLLs, the
; plugins, LICENSE.txt); FILES, written by windows/build from STAGE, names each of them twice:
; the macro VELMOR_INSTALL_FILES puts them in place, VELMOR_REMOVE_FILES takes exactly those
; away again, so the uninstaller never removes anything it did not install.
;
; It installs into Program Files\velmor (the 64-bit one, and the registry's 64-bit view), for
; all users: start-menu entries for both programs (and none for the uninstaller, which is where
; Windows users look for it: in Add/Remove Programs). The finish page offers to start the tester.
; /S installs silently, without starting anything; "uninstall.exe /S" removes silently.

; A 64-bit installer: it runs where the programs run (and under a 64-bit Wine without its 32-bit
; half); 32-bit Windows refuses it before it starts.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
; With SIGN_COMMAND (windows/build given a certificate) the uninstaller is signed as it is
; written, before it is packed, like the programs.
!ifdef SIGN_COMMAND
    !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmor"
!define MENU_FOLDER "$SMPROGRAMS\velmor"

Name "velmor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\velmor"
BrandingText "velmor ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "velmor"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "velmor ${VERSION} setup: Velmor Tester and Velmor Emulator"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COPYRIGHT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
; The components of others that ship with the programs, and their licences: read, not agreed to.
!define MUI_PAGE_HEADER_TEXT "$(NOTICES_TITLE)"
!define MUI_PAGE_HEADER_SUBTEXT "$(NOTICES_SUBTITLE)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM " "
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/THIRD-PARTY-NOTICES.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_NOAUTOCLOSE
; Ticked, as installers usually offer it. The page is never shown by /S, so a silent install
; starts nothing.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(START_TESTER)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartTester
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString START_TESTER ${LANG_ENGLISH} "&Start Velmor Tester"
LangString START_TESTER ${LANG_RUSSIAN} "&Запустить Velmor Tester"
LangString NOTICES_TITLE ${LANG_ENGLISH} "Third-party components"
LangString NOTICES_TITLE ${LANG_RUSSIAN} "Сторонние компоненты"
LangString NOTICES_SUBTITLE ${LANG_ENGLISH} "Qt, the GCC runtime and mingw-w64, under their own licences."
LangString NOTICES_SUBTITLE ${LANG_RUSSIAN} "Qt, среда выполнения GCC и mingw-w64 под их собственными лицензиями."

; The installer runs elevated, and a program it started itself would be too: with the rights of
; the administrator whose password was typed, and that administrator's settings. Explorer starts
; it as the signed-in user, as the start menu does.
Function StartTester
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\velmor-tester.exe"'
FunctionEnd

Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "velmor"
    !insertmacro VELMOR_INSTALL_FILES
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateDirectory "${MENU_FOLDER}"
    CreateShortcut "${MENU_FOLDER}\Velmor Tester.lnk" "$INSTDIR\velmor-tester.exe" "" \
        "$INSTDIR\velmor-tester.exe" 0 SW_SHOWNORMAL "" "Poll and command a wall-switch module"
    CreateShortcut "${MENU_FOLDER}\Velmor Emulator.lnk" "$INSTDIR\velmor-emulator.exe" "" \
        "$INSTDIR\velmor-emulator.exe" 0 SW_SHOWNORMAL "" "Play a wall-switch module"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velmor ${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmor-tester.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    Delete "${MENU_FOLDER}\Velmor Tester.lnk"
    Delete "${MENU_FOLDER}\Velmor Emulator.lnk"
    RMDir "${MENU_FOLDER}"

    !insertmacro VELMOR_REMOVE_FILES
    Delete "$INSTDIR\uninstall.exe"
    ; Only when empty: files the user put there stay, and so does the folder.
    RMDir "$INSTDIR"

    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
