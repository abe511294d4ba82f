; The velmor installer for Windows 64-bit, made by windows/build with makensis:
;   makensis -DVERSION=1.0.0 -DFILE_VERSION=1.0.0.N -DPUBLISHER=NAME -DCOPYRIGHT=TEXT -DSTAGE=DIR
;            -DFILES=files.nsh -DOUTFILE=setup.exe -DSIZE_KB=N -DICON=velmor-tester.ico
;            installer.nsi
; STAGE holds the files as they are installed (the programs, the Qt and runtime DLLs, the
; plugins, LICENSE.txt); FILES, written by windows/build from STAGE, names each of them twice:
; the macro VELMOR_INSTALL_FILES puts them in place, VELMOR_FOR_EACH_FILE hands each one's path
; in the folder to a macro; VELMOR_FOR_EACH_FOLDER does so for the staged folders, deepest first.
;
; It installs into Program Files\velmor (the 64-bit one, and the registry's 64-bit view), for
; all users: start-menu entries for both programs (and none for the uninstaller, which is where
; Windows users look for it: in Add/Remove Programs). The finish page offers to start the tester.
; /S installs silently, without starting anything; "uninstall.exe /S" removes silently.
;
; There is only ever one install, in a folder inside Program Files: its permissions keep users
; other than administrators from changing it, and the uninstaller, which runs elevated, removes
; what is there. The folder of the last one is remembered (InstallLocation of the Add/Remove
; Programs entry) and offered again; before installing, an install already there, in whatever
; folder, is removed by its own uninstaller, once every file of it and of this install can be
; replaced. The uninstaller removes the files this build installed, named when it was built, and
; the folders the install made when that leaves them empty: never another name, whatever a file
; in the folder says, so an upgrade that ships fewer files leaves none of the old ones behind
; (the old uninstaller removes them) and a user's own files in the folder stay. Neither changes
; anything while a file of the folder is in use (a program runs), an uninstall that could not
; remove every file says so, ends with status 2 and keeps its entry, so that it can be run again,
; and an older version does not replace a newer one unless the user agrees. Windows 10 or later
; is required (Qt 6 needs it).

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
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmor"
!define MENU_FOLDER "$SMPROGRAMS\velmor"
; The files an install put in place, one path in the folder a line: the uninstaller's list.
!define FILE_LIST "velmor-files.txt"
; The exit status of an installer or uninstaller that stopped without doing its work.
!define FAILED 2

!include "WordFunc.nsh"

Name "velmor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\velmor"
; The folder of the install there is, read before .onInit: the installer is a 64-bit program, so
; this is the registry's 64-bit view, where the entry is written.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "velmor ${VERSION}"

; The uninstaller is written from the same stub and carries the same version information: its
; description names both.
VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "velmor"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${FILE_VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "velmor ${VERSION} installer and uninstaller"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COPYRIGHT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
; The components of others that ship with the programs, and their licences: read, not agreed to.
!define MUI_PAGE_HEADER_TEXT "$(NOTICES_TITLE)"
!define MUI_PAGE_HEADER_SUBTEXT "$(NOTICES_SUBTITLE)"
!define MUI_LICENSEPAGE_TEXT_TOP "$(NOTICES_TOP)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM " "
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/THIRD-PARTY-NOTICES.txt"
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(FOLDER_TOP)"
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
; An uninstall that fails aborts its section: the page then ends on these, not on success.
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "$(UNINSTALL_FAILED)"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "$(UNINSTALL_FAILED_SUBTITLE)"
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString START_TESTER ${LANG_ENGLISH} "&Start Velmor Tester"
LangString START_TESTER ${LANG_RUSSIAN} "&Запустить Velmor Tester"
LangString NOTICES_TITLE ${LANG_ENGLISH} "Third-party components"
LangString NOTICES_TITLE ${LANG_RUSSIAN} "Сторонние компоненты"
LangString NOTICES_SUBTITLE ${LANG_ENGLISH} "Qt, the GCC runtime and mingw-w64, under their own licences."
LangString NOTICES_SUBTITLE ${LANG_RUSSIAN} "Qt, среда выполнения GCC и mingw-w64 под их собственными лицензиями."
LangString NOTICES_TOP ${LANG_ENGLISH} "What ships beside the programs, and its licences; the install folder keeps it as THIRD-PARTY-NOTICES.txt."
LangString NOTICES_TOP ${LANG_RUSSIAN} "Что поставляется вместе с программами, и их лицензии; в папке установки это файл THIRD-PARTY-NOTICES.txt."
LangString NEEDS_WIN10 ${LANG_ENGLISH} "velmor needs Windows 10 or later."
LangString NEEDS_WIN10 ${LANG_RUSSIAN} "Для velmor нужна Windows 10 или новее."
LangString PROGRAM_RUNS ${LANG_ENGLISH} "$R1 is running from $R0.$\r$\n$\r$\nClose it and choose Retry, or Cancel to leave everything as it is."
LangString PROGRAM_RUNS ${LANG_RUSSIAN} "$R1 запущен из $R0.$\r$\n$\r$\nЗакройте его и нажмите «Повтор» или нажмите «Отмена», чтобы ничего не менять."
LangString EARLIER_STAYS ${LANG_ENGLISH} "The install of velmor in $R0 could not be removed (its uninstaller ended with $R1): nothing was installed."
LangString EARLIER_STAYS ${LANG_RUSSIAN} "Не удалось удалить velmor из $R0 (программа удаления завершилась с кодом $R1): ничего не установлено."
LangString FILES_STAY ${LANG_ENGLISH} "$R9 files of velmor in $INSTDIR could not be removed. Close what uses them and run the uninstaller again."
LangString FILES_STAY ${LANG_RUSSIAN} "Не удалось удалить файлы velmor в $INSTDIR: $R9. Закройте то, что их использует, и запустите удаление снова."
LangString FILE_IN_USE ${LANG_ENGLISH} "$R0\$R1 is in use by another program.$\r$\n$\r$\nClose that program and choose Retry, or Cancel to leave everything as it is."
LangString FILE_IN_USE ${LANG_RUSSIAN} "Файл $R0\$R1 занят другой программой.$\r$\n$\r$\nЗакройте её и нажмите «Повтор» или нажмите «Отмена», чтобы ничего не менять."
LangString UNINSTALL_FAILED ${LANG_ENGLISH} "Uninstall failed"
LangString UNINSTALL_FAILED ${LANG_RUSSIAN} "Удаление не завершено"
LangString UNINSTALL_FAILED_SUBTITLE ${LANG_ENGLISH} "Left in $INSTDIR: $R9 of its files (the first: $R8), and the Add/Remove Programs entry."
LangString UNINSTALL_FAILED_SUBTITLE ${LANG_RUSSIAN} "В $INSTDIR остались файлы velmor: $R9 (первый: $R8), и запись в «Установке и удалении программ»."
LangString FOLDER_TOP ${LANG_ENGLISH} "velmor is installed for all users, into a folder inside $PROGRAMFILES64, which only administrators can change. Click Install to start."
LangString FOLDER_TOP ${LANG_RUSSIAN} "velmor устанавливается для всех пользователей в папку внутри $PROGRAMFILES64, которую могут менять только администраторы. Нажмите «Установить»."
LangString OUTSIDE_PROGRAM_FILES ${LANG_ENGLISH} "velmor is installed for all users, into a folder inside $PROGRAMFILES64, which only administrators can change; $INSTDIR is not one. Nothing was installed."
LangString OUTSIDE_PROGRAM_FILES ${LANG_RUSSIAN} "velmor устанавливается для всех пользователей в папку внутри $PROGRAMFILES64, которую могут менять только администраторы; $INSTDIR не такая. Ничего не установлено."
LangString UNINSTALL_OUTSIDE ${LANG_ENGLISH} "velmor's uninstaller removes an install inside $PROGRAMFILES64 only; $INSTDIR is not one. Nothing was removed."
LangString UNINSTALL_OUTSIDE ${LANG_RUSSIAN} "Программа удаления velmor удаляет только установку внутри $PROGRAMFILES64; $INSTDIR не такая. Ничего не удалено."
LangString NEWER_INSTALLED ${LANG_ENGLISH} "velmor $R1 is installed in $R0, newer than this installer's $R2.$\r$\n$\r$\nReplace it with the older version?"
LangString NEWER_INSTALLED ${LANG_RUSSIAN} "В $R0 установлена velmor $R1, новее версии $R2 этой программы установки.$\r$\n$\r$\nЗаменить её более старой?"

; The installer runs elevated, and a program it started itself would be too: with the rights of
; the administrator whose password was typed, and that administrator's settings. Explorer starts
; it as the signed-in user, as the start menu does.
Function StartTester
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\velmor-tester.exe"'
FunctionEnd

; Whether every file of the folder on the stack that an install or uninstall would replace or
; remove can be: pushes "closed" or, when the user chose Cancel (or a silent run found one in
; use), "running". Windows (and Wine) refuse to open for writing a file that a running program
; maps as its image, or that another program holds without sharing it for writing: that open is
; the test, made for every file before anything is changed, so that a refusal leaves all as it
; was. The programs come first, so that a running one is named as such.
!macro VELMOR_OPENS_FOR_WRITING NAME
    ${If} $R1 == ""
    ${AndIf} ${FileExists} "$R0\${NAME}"
        ClearErrors
        FileOpen $R2 "$R0\${NAME}" a
        ${If} ${Errors}
            StrCpy $R1 "${NAME}"
        ${Else}
            FileClose $R2
        ${EndIf}
    ${EndIf}
!macroend
!macro VELMOR_FILES_FREE UN
Function ${UN}FilesFree
    Exch $R0
    Push $R1
    Push $R2
    ${Do}
        StrCpy $R1 ""
        !insertmacro VELMOR_OPENS_FOR_WRITING "velmor-tester.exe"
        !insertmacro VELMOR_OPENS_FOR_WRITING "velmor-emulator.exe"
        ${If} $R1 != ""
            DetailPrint "$R0\$R1 is running"
            StrCpy $R2 "$(PROGRAM_RUNS)"
        ${Else}
            !insertmacro VELMOR_FOR_EACH_FILE VELMOR_OPENS_FOR_WRITING
            !insertmacro VELMOR_OPENS_FOR_WRITING "${FILE_LIST}"
            ; Run in place, the uninstaller is the running image, and whoever started it
            ; removes it once it has ended.
            ${If} $EXEDIR != $R0
                !insertmacro VELMOR_OPENS_FOR_WRITING "uninstall.exe"
            ${EndIf}
            ${If} $R1 == ""
                StrCpy $R0 "closed"
                ${Break}
            ${EndIf}
            DetailPrint "$R0\$R1 is in use"
            StrCpy $R2 "$(FILE_IN_USE)"
        ${EndIf}
        StrCpy $R1 "cancel"
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R2" /SD IDCANCEL IDCANCEL +2
        StrCpy $R1 "retry"
        ${If} $R1 == "cancel"
            StrCpy $R0 "running"
            ${Break}
        ${EndIf}
    ${Loop}
    Pop $R2
    Pop $R1
    Exch $R0
FunctionEnd
!macroend
!insertmacro VELMOR_FILES_FREE ""
!insertmacro VELMOR_FILES_FREE "un."

; Whether $INSTDIR is a folder inside Program Files (the 64-bit one), below it and not through
; "..": pushes "inside" or "outside". A folder elsewhere, made directly under C:\ for instance,
; can be changed by every signed-in user, who could then put files there for the elevated
; uninstaller to run or remove.
!macro VELMOR_INSIDE_PROGRAM_FILES UN
Function ${UN}InsideProgramFiles
    Push $0
    Push $1
    Push $2
    StrLen $0 "$PROGRAMFILES64\"
    StrCpy $1 "$INSTDIR" $0
    StrCpy $2 "$INSTDIR" "" $0
    ${If} $1 != "$PROGRAMFILES64\"
    ${OrIf} $2 == ""
        StrCpy $0 "outside"
    ${Else}
        StrCpy $0 "inside"
        ; No part of the path may climb: "\.." anywhere, or a ".." at the start of the rest.
        StrCpy $1 "\$2"
        ${Do}
            StrCpy $2 $1 3
            ${If} $2 == "\.."
                StrCpy $0 "outside"
                ${Break}
            ${EndIf}
            StrCpy $1 $1 "" 1
        ${LoopUntil} $1 == ""
    ${EndIf}
    Pop $2
    Pop $1
    Exch $0
FunctionEnd
!macroend
!insertmacro VELMOR_INSIDE_PROGRAM_FILES ""
!insertmacro VELMOR_INSIDE_PROGRAM_FILES "un."

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ${IfNot} ${AtLeastWin10}
        MessageBox MB_OK|MB_ICONSTOP "$(NEEDS_WIN10)" /SD IDOK
        SetErrorLevel ${FAILED}
        Quit
    ${EndIf}
    ; An earlier version may have installed elsewhere: this one moves it into Program Files.
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    Call InsideProgramFiles
    Pop $0
    ${If} $0 != "inside"
    ${AndIf} $INSTDIR == $R0
        StrCpy $INSTDIR "$PROGRAMFILES64\velmor"
    ${EndIf}
    ; A newer install is replaced only when the user says so; a silent run leaves it.
    ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "FileVersion"
    ${If} $R1 == ""
        ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
        ${IfThen} $R1 != "" ${|} StrCpy $R1 "$R1.0" ${|}
    ${EndIf}
    ${If} $R1 != ""
        StrCpy $R2 "${FILE_VERSION}"
        ${VersionCompare} "$R1" "$R2" $0
        ${If} $0 == 1
            StrCpy $0 "no"
            MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "$(NEWER_INSTALLED)" /SD IDNO IDNO +2
            StrCpy $0 "yes"
            ${If} $0 == "no"
                SetErrorLevel ${FAILED}
                Quit
            ${EndIf}
        ${EndIf}
    ${EndIf}
FunctionEnd

; The directory page takes no folder outside Program Files (its Install button stays disabled).
Function .onVerifyInstDir
    Call InsideProgramFiles
    Pop $0
    ${IfThen} $0 != "inside" ${|} Abort ${|}
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
    Call un.InsideProgramFiles
    Pop $0
    ${If} $0 != "inside"
        MessageBox MB_OK|MB_ICONSTOP "$(UNINSTALL_OUTSIDE)" /SD IDOK
        SetErrorLevel ${FAILED}
        Quit
    ${EndIf}
    Push $INSTDIR
    Call un.FilesFree
    Pop $0
    ${If} $0 != "closed"
        SetErrorLevel ${FAILED}
        Quit
    ${EndIf}
FunctionEnd

; Stops the install (status FAILED) unless every file of the folder in $R0 can be replaced.
!macro VELMOR_STOP_WHILE_IN_USE
    Push $R0
    Call FilesFree
    Pop $0
    ${If} $0 != "closed"
        SetErrorLevel ${FAILED}
        Abort
    ${EndIf}
!macroend

; The install there is, wherever it is, removed by its own uninstaller, silently and in place
; (_?=) so that this waits for it; the uninstaller cannot remove itself while it runs, so that is
; done here. Its files were found free before. If it fails, nothing is installed: two installs
; would share the start-menu folder and the entry.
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
    ; Windows may hold the image of a program that has just ended for a moment longer: its
    ; removal is then pending, and the folder is not yet empty. It is given a few seconds.
    StrCpy $R2 0
    ${Do}
        Delete "$R0\uninstall.exe"
        RMDir "$R0"
        ${IfNot} ${FileExists} "$R0\uninstall.exe"
            RMDir "$R0"
            ${Break}
        ${EndIf}
        IntOp $R2 $R2 + 1
        ${IfThen} $R2 >= 50 ${|} ${Break} ${|}
        Sleep 100
    ${Loop}
FunctionEnd

!macro VELMOR_LIST_FILE NAME
    FileWrite $0 "${NAME}$\r$\n"
!macroend

; Removes a file of the install; one that stays adds one to $R9, the first named in $R8.
!macro VELMOR_REMOVE_FILE NAME
    ${If} ${FileExists} "$INSTDIR\${NAME}"
        ClearErrors
        Delete "$INSTDIR\${NAME}"
        ${If} ${Errors}
            DetailPrint "Could not remove $INSTDIR\${NAME}"
            ${IfThen} $R9 == 0 ${|} StrCpy $R8 "${NAME}" ${|}
            IntOp $R9 $R9 + 1
        ${EndIf}
    ${EndIf}
!macroend
; Removes a folder the install made, when it is empty.
!macro VELMOR_REMOVE_FOLDER NAME
    RMDir "$INSTDIR\${NAME}"
!macroend

Section "velmor"
    Call InsideProgramFiles
    Pop $0
    ${If} $0 != "inside"
        MessageBox MB_OK|MB_ICONSTOP "$(OUTSIDE_PROGRAM_FILES)" /SD IDOK
        SetErrorLevel ${FAILED}
        Abort
    ${EndIf}
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 != ""
        !insertmacro VELMOR_STOP_WHILE_IN_USE
    ${EndIf}
    StrCpy $R0 $INSTDIR
    !insertmacro VELMOR_STOP_WHILE_IN_USE
    Call RemoveEarlierInstall

    !insertmacro VELMOR_INSTALL_FILES
    SetOutPath "$INSTDIR"
    ; What this install put in place, for whoever looks; the uninstaller does not read it.
    FileOpen $0 "$INSTDIR\${FILE_LIST}" w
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
    WriteRegStr HKLM "${UNINSTALL_KEY}" "FileVersion" "${FILE_VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The files this build installed go, then the folders it made, deepest first, each only when
; that left it empty, and the install folder last: files the user put there stay, and so do
; their folders then. Nothing above the install folder is touched.
Section "Uninstall"
    StrCpy $R9 0
    StrCpy $R8 ""
    !insertmacro VELMOR_FOR_EACH_FILE VELMOR_REMOVE_FILE
    !insertmacro VELMOR_REMOVE_FILE "${FILE_LIST}"
    !insertmacro VELMOR_FOR_EACH_FOLDER VELMOR_REMOVE_FOLDER
    ${If} $R9 != 0
        ; The entry and the start menu stay, so that the uninstaller can be run again; the
        ; page ends on the failure (the abort texts above), and so does the status.
        MessageBox MB_OK|MB_ICONSTOP "$(FILES_STAY)" /SD IDOK
        SetErrorLevel ${FAILED}
        Abort "$(UNINSTALL_FAILED_SUBTITLE)"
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
