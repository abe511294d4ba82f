; The velmor installer for Windows 64-bit, made by windows/build with makensis:
;   makensis -DVERSION=1.0.0 -DPUBLISHER=NAME -DCOPYRIGHT=TEXT -DSTAGE=DIR -DFILES=files.nsh
;            -DOUTFILE=setup.exe -DSIZE_KB=N -DICON=velmor-tester.ico installer.nsi
; STAGE holds the files as they are installed (the programs, the Qt and runtime DLLs, the
; plugins, LICENSE.txt); FILES, written by windows/build from STAGE, names each of them twice:
; the macro VELMOR_INSTALL_FILES puts them in place, VELMOR_FOR_EACH_FILE hands each one's path
; in the folder to a macro.
;
; It installs into Program Files\velmor (the 64-bit one, and the registry's 64-bit view), for
; all users: start-menu entries for both programs (and none for the uninstaller, which is where
; Windows users look for it: in Add/Remove Programs). The finish page offers to start the tester.
; /S installs silently, without starting anything; "uninstall.exe /S" removes silently.
;
; There is only ever one install. The folder of the last one is remembered (InstallLocation of
; the Add/Remove Programs entry) and offered again; before installing, an install already there,
; in whatever folder, is removed by its own uninstaller. Each install writes the files it put in
; place into velmor-files.txt beside them, and the uninstaller removes those and nothing else, so
; an upgrade that ships fewer files leaves none of the old ones behind and a user's own files in
; the folder stay. Neither changes anything while a program of the folder runs, and an uninstall
; that could not remove every file says so, ends with status 2 and keeps its entry, so that it
; can be run again. Windows 10 or later is required (Qt 6 needs it).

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
!include "LogicLib.nsh"
!include "WinVer.nsh"
!include "FileFunc.nsh"
!include "TextFunc.nsh"
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmor"
!define MENU_FOLDER "$SMPROGRAMS\velmor"
; The files an install put in place, one path in the folder a line: the uninstaller's list.
!define FILE_LIST "velmor-files.txt"
; The exit status of an installer or uninstaller that stopped without doing its work.
!define FAILED 2

Name "velmor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\velmor"
; The folder of the install there is, read before .onInit: the installer is a 64-bit program, so
; this is the registry's 64-bit view, where the entry is written.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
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
LangString NEEDS_WIN10 ${LANG_ENGLISH} "velmor needs Windows 10 or later."
LangString NEEDS_WIN10 ${LANG_RUSSIAN} "Для velmor нужна Windows 10 или новее."
LangString PROGRAM_RUNS ${LANG_ENGLISH} "$R1 is running from $R0.$\r$\n$\r$\nClose it and choose Retry, or Cancel to leave everything as it is."
LangString PROGRAM_RUNS ${LANG_RUSSIAN} "$R1 запущен из $R0.$\r$\n$\r$\nЗакройте его и нажмите «Повтор» или нажмите «Отмена», чтобы ничего не менять."
LangString EARLIER_STAYS ${LANG_ENGLISH} "The install of velmor in $R0 could not be removed (its uninstaller ended with $R1): nothing was installed."
LangString EARLIER_STAYS ${LANG_RUSSIAN} "Не удалось удалить velmor из $R0 (программа удаления завершилась с кодом $R1): ничего не установлено."
LangString FILES_STAY ${LANG_ENGLISH} "$R9 files of velmor in $INSTDIR could not be removed. Close what uses them and run the uninstaller again."
LangString FILES_STAY ${LANG_RUSSIAN} "Не удалось удалить файлы velmor в $INSTDIR: $R9. Закройте то, что их использует, и запустите удаление снова."

; The installer runs elevated, and a program it started itself would be too: with the rights of
; the administrator whose password was typed, and that administrator's settings. Explorer starts
; it as the signed-in user, as the start menu does.
Function StartTester
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\velmor-tester.exe"'
FunctionEnd

; Whether the programs of the folder on the stack are closed; pushes "closed" or, when the user
; chose Cancel (or a silent run found one running), "running". A running program's exe is
; mapped as its image, and Windows (and Wine) refuse to open such a file for writing: that open
; is the test, made before anything is changed so that a refusal leaves all as it was.
!macro VELMOR_OPENS_FOR_WRITING EXE
    ${If} $R1 == ""
    ${AndIf} ${FileExists} "$R0\${EXE}"
        ClearErrors
        FileOpen $R2 "$R0\${EXE}" a
        ${If} ${Errors}
            StrCpy $R1 "${EXE}"
        ${Else}
            FileClose $R2
        ${EndIf}
    ${EndIf}
!macroend
!macro VELMOR_PROGRAMS_CLOSED UN
Function ${UN}ProgramsClosed
    Exch $R0
    Push $R1
    Push $R2
    ${Do}
        StrCpy $R1 ""
        !insertmacro VELMOR_OPENS_FOR_WRITING "velmor-tester.exe"
        !insertmacro VELMOR_OPENS_FOR_WRITING "velmor-emulator.exe"
        ${If} $R1 == ""
            StrCpy $R0 "closed"
            ${Break}
        ${EndIf}
        DetailPrint "$R0\$R1 is running"
        StrCpy $R2 "running"
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(PROGRAM_RUNS)" /SD IDCANCEL IDCANCEL +2
        StrCpy $R2 "retry"
        ${If} $R2 == "running"
            StrCpy $R0 "running"
            ${Break}
        ${EndIf}
    ${Loop}
    Pop $R2
    Pop $R1
    Exch $R0
FunctionEnd
!macroend
!insertmacro VELMOR_PROGRAMS_CLOSED ""
!insertmacro VELMOR_PROGRAMS_CLOSED "un."

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ${IfNot} ${AtLeastWin10}
        MessageBox MB_OK|MB_ICONSTOP "$(NEEDS_WIN10)" /SD IDOK
        SetErrorLevel ${FAILED}
        Quit
    ${EndIf}
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
    Push $INSTDIR
    Call un.ProgramsClosed
    Pop $0
    ${If} $0 != "closed"
        SetErrorLevel ${FAILED}
        Quit
    ${EndIf}
FunctionEnd

; Stops the install (status FAILED) unless the programs of the folder in $R0 are closed.
!macro VELMOR_STOP_WHILE_RUNNING
    Push $R0
    Call ProgramsClosed
    Pop $0
    ${If} $0 != "closed"
        SetErrorLevel ${FAILED}
        Abort
    ${EndIf}
!macroend

; The install there is, wherever it is, removed by its own uninstaller, silently and in place
; (_?=) so that this waits for it; the uninstaller cannot remove itself while it runs, so that is
; done here. Its programs were found closed before. If it fails, nothing is installed: two
; installs would share the start-menu folder and the entry.
Function RemoveEarlierInstall
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 == ""
    ${OrIfNot} ${FileExists} "$R0\uninstall.exe"
        Return
    ${EndIf}
    DetailPrint "Removing the install in $R0"
    ClearErrors
    ExecWait '"$R0\uninstall.exe" /S _?=$R0' $R1
    ${If} ${Errors}
    ${OrIf} $R1 != 0
        MessageBox MB_OK|MB_ICONSTOP "$(EARLIER_STAYS)" /SD IDOK
        SetErrorLevel ${FAILED}
        Abort
    ${EndIf}
    Delete "$R0\uninstall.exe"
    RMDir "$R0"
FunctionEnd

!macro VELMOR_LIST_FILE NAME
    FileWrite $0 "${NAME}$\r$\n"
!macroend

; Removes the file at the path in the folder on the stack, then each of its folders that this
; leaves empty; a file that stays adds one to $R9.
!macro VELMOR_REMOVE_FILE NAME
    Push "${NAME}"
    Call un.RemoveFile
!macroend
Function un.RemoveFile
    Exch $1
    Push $2
    ${If} $1 != ""
        ClearErrors
        Delete "$INSTDIR\$1"
        ${If} ${Errors}
            DetailPrint "Could not remove $INSTDIR\$1"
            IntOp $R9 $R9 + 1
        ${EndIf}
        ${GetParent} "$1" $2
        ${DoWhile} $2 != ""
            RMDir "$INSTDIR\$2"
            ${GetParent} "$2" $2
        ${Loop}
    ${EndIf}
    Pop $2
    Pop $1
FunctionEnd

Section "velmor"
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 != ""
        !insertmacro VELMOR_STOP_WHILE_RUNNING
    ${EndIf}
    StrCpy $R0 $INSTDIR
    !insertmacro VELMOR_STOP_WHILE_RUNNING
    Call RemoveEarlierInstall

    !insertmacro VELMOR_INSTALL_FILES
    SetOutPath "$INSTDIR"
    ; Added to what is listed: a list that an earlier install left (its uninstaller gone) keeps
    ; naming that install's files.
    FileOpen $0 "$INSTDIR\${FILE_LIST}" a
    FileSeek $0 0 END
    !insertmacro VELMOR_FOR_EACH_FILE VELMOR_LIST_FILE
    FileClose $0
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

; The files listed by the installs into this folder go; files the user put there stay, and so
; does the folder then. Without the list (someone removed it), the files of this version go.
Section "Uninstall"
    StrCpy $R9 0
    ClearErrors
    FileOpen $0 "$INSTDIR\${FILE_LIST}" r
    ${If} ${Errors}
        !insertmacro VELMOR_FOR_EACH_FILE VELMOR_REMOVE_FILE
    ${Else}
        ${Do}
            ClearErrors
            FileRead $0 $1
            ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
            ${TrimNewLines} "$1" $1
            Push $1
            Call un.RemoveFile
        ${Loop}
        FileClose $0
        ${If} $R9 == 0
            !insertmacro VELMOR_REMOVE_FILE "${FILE_LIST}"
        ${EndIf}
    ${EndIf}
    ${If} $R9 != 0
        ; The entry and the start menu stay, so that the uninstaller can be run again.
        MessageBox MB_OK|MB_ICONSTOP "$(FILES_STAY)" /SD IDOK
        SetErrorLevel ${FAILED}
        Return
    ${EndIf}
    ; Run in place (_?=, as an upgrade runs it), the uninstaller is the running image: whoever
    ; started it removes it.
    ${If} $EXEDIR != $INSTDIR
        !insertmacro VELMOR_REMOVE_FILE "uninstall.exe"
    ${EndIf}
    RMDir "$INSTDIR"

    Delete "${MENU_FOLDER}\Velmor Tester.lnk"
    Delete "${MENU_FOLDER}\Velmor Emulator.lnk"
    RMDir "${MENU_FOLDER}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
