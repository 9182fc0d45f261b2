; The Windows installer of both programs: orva-service.exe (installed and started as the service)
; and orva-settings.exe (with a Start-menu entry). makensis gets the paths and settings with -D:
;   OUTFILE, VERSION, SERVICE_NAME, SERVICE_EXE, SETTINGS_EXE, ASSETS_DIR (logo.png, app.ico).
; Besides NSIS's own /S it takes the switches the updater passes:
;   /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=<file>
; /VERYSILENT runs without any window, /SUPPRESSMSGBOXES answers every box with its default, /LOG
; writes what was done to the file. Nothing here ever restarts the PC, and there is no "continue?"
; question, so /NORESTART and /SP- need no action. The uninstaller takes /S, /VERYSILENT and /LOG too.
; The settings folder in ProgramData is the clinic's data: neither installing nor uninstalling touches it.

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "RUDORudu Reader"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE_NAME}"
!define SHORTCUT_DIR "$SMPROGRAMS\${PRODUCT}"
!define SHORTCUT "${SHORTCUT_DIR}\ตั้งค่า RUDORudu Reader.lnk"
; Created by the service for its device links; removed with the program.
!define FIREWALL_RULE "RUDORudu Reader Bridge"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
Icon "${ASSETS_DIR}/app.ico"
UninstallIcon "${ASSETS_DIR}/app.ico"
ShowInstDetails show
ShowUninstDetails show
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "ORVA"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var LogFile

; Log <text>: one line in the /LOG file (when one was asked for) and in the details list.
!macro LogLine TEXT
  Push `${TEXT}`
  !ifdef __UNINSTALL__
    Call un.LogLine
  !else
    Call LogLine
  !endif
!macroend
!define Log `!insertmacro LogLine`

; RunLogged <command line> <label>: runs a program without a window, waits, and logs its exit code and
; what it printed. The exit code is left in $0.
!macro RunLogged CMD LABEL
  nsExec::ExecToStack `${CMD}`
  Pop $0
  Pop $1
  !ifdef __UNINSTALL__
    Call un.TrimLineEnds
  !else
    Call TrimLineEnds
  !endif
  ${Log} `${LABEL}: exit code $0: $1`
!macroend

!macro DefineFunctions UN
  Function ${UN}LogLine
    Exch $R9
    Push $R8
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    DetailPrint $R9
    ${If} $LogFile != ""
      ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
      FileOpen $R8 $LogFile a
      ${IfNot} ${Errors}
        FileSeek $R8 0 END
        FileWrite $R8 "$2-$1-$0 $4:$5:$6 $R9$\r$\n"
        FileClose $R8
      ${EndIf}
    ${EndIf}
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    Pop $R8
    Pop $R9
  FunctionEnd

  ; Drops the line breaks at the end of $1 (a program's output).
  Function ${UN}TrimLineEnds
    Push $2
    ${Do}
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\r"
      ${OrIf} $2 == "$\n"
        StrCpy $1 $1 -1
      ${Else}
        ${ExitDo}
      ${EndIf}
    ${Loop}
    Pop $2
  FunctionEnd

  ; The updater's switches, read from the command line (NSIS itself knows only /S).
  Function ${UN}ReadSwitches
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/VERYSILENT" $R1
    ${IfNot} ${Errors}
      SetSilent silent
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/LOG=" $R1
    ${IfNot} ${Errors}
    ${AndIf} $R1 != ""
      StrCpy $LogFile $R1
      ; A fresh log for this run.
      ClearErrors
      FileOpen $R2 $LogFile w
      ${If} ${Errors}
        StrCpy $LogFile ""
      ${Else}
        FileClose $R2
      ${EndIf}
    ${EndIf}
  FunctionEnd

  ; Stops the installed service through its own program, which waits until it has stopped, so the
  ; files can be replaced or removed.
  Function ${UN}StopService
    ${If} ${FileExists} "$INSTDIR\orva-service.exe"
      !insertmacro RunLogged `"$INSTDIR\orva-service.exe" stop` "stop service"
    ${Else}
      ${Log} "stop service: no earlier installation in $INSTDIR"
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro DefineFunctions ""
!insertmacro DefineFunctions "un."

Function .onInit
  SetShellVarContext all
  Call ReadSwitches
  ; An update installs over the folder the service runs from.
  ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R3 != ""
    StrCpy $INSTDIR $R3
  ${EndIf}
FunctionEnd

Section "Install"
  ${GetParameters} $R0
  ${Log} "${PRODUCT} ${VERSION} setup started, switches: $R0"
  ${Log} "folder: $INSTDIR"

  Call StopService

  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=orva-service.exe" "${SERVICE_EXE}"
  File "/oname=orva-settings.exe" "${SETTINGS_EXE}"
  File "/oname=logo.png" "${ASSETS_DIR}/logo.png"
  File "/oname=app.ico" "${ASSETS_DIR}/app.ico"
  ${If} ${Errors}
    ${Log} "copying the program files failed"
    Abort "copying the program files failed"
  ${EndIf}
  ${Log} "program files copied"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "ORVA"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orva-settings.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  CreateDirectory "${SHORTCUT_DIR}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\orva-settings.exe" "" "$INSTDIR\app.ico" 0
  ${Log} "start menu entry for the settings window created"

  ; On an update the service exists already and install says so; start runs the new program either way.
  !insertmacro RunLogged `"$INSTDIR\orva-service.exe" install` "install service"
  !insertmacro RunLogged `"$INSTDIR\orva-service.exe" start` "start service"
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "The service ${SERVICE_NAME} did not start: $1" /SD IDOK
  ${EndIf}
  ${Log} "setup finished"
SectionEnd

Function un.onInit
  SetShellVarContext all
  Call un.ReadSwitches
FunctionEnd

Section "Uninstall"
  ${Log} "${PRODUCT} ${VERSION} uninstall started, folder: $INSTDIR"
  Call un.StopService
  ${If} ${FileExists} "$INSTDIR\orva-service.exe"
    !insertmacro RunLogged `"$INSTDIR\orva-service.exe" uninstall` "remove service"
  ${EndIf}
  !insertmacro RunLogged `netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"` "remove firewall rule"

  ; Only what this installer put there, plus the updater's folder beside the program.
  Delete "$INSTDIR\orva-service.exe"
  Delete "$INSTDIR\orva-settings.exe"
  Delete "$INSTDIR\logo.png"
  Delete "$INSTDIR\app.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$INSTDIR\update"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  RMDir "${SHORTCUT_DIR}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Log} "uninstall finished; the settings folder in ProgramData is kept"
SectionEnd
