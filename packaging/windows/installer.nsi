; The per-user installer of Orlo VPN (and its uninstaller), built by scripts/make-dist.sh:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DSTAGE=<folder> -DOUTFILE=<setup.exe>
;            -DICON=<orlovpn.ico> -DPRODUCT_INFO=<build>/src/generated/product_info.nsh
;            packaging/windows/installer.nsi
;
; STAGE holds the files that go beside each other in the program folder: OrloVPN.exe
; (stripped), THIRD-PARTY-NOTICES.txt and whatever of the core's files the release
; carries, or CORE-FILES.txt. With -DSIGN_SCRIPT=<scripts/sign-exe.sh> the uninstaller
; and the installer are signed as they are made (see "Signatures" below).
;
; No administrator rights: everything goes to the user's own places -- the program to
; %LOCALAPPDATA%\Programs\OrloVPN, the shortcut to the user's Start menu, the uninstall
; entry to HKCU. The user's data folder (%AppData%\OrloVPN, with app_config.json) is
; never touched by an install or an upgrade; the uninstaller removes it only when the
; user ticks the box for it. The browser profiles in %LOCALAPPDATA%\OrloVPN are a
; cache of the program's own page: the uninstaller always removes them. A silent
; upgrade over a running copy starts the new one afterwards (restart_copy.nsh).

!ifndef VERSION | STAGE | OUTFILE | ICON | PRODUCT_INFO
  !error "VERSION, STAGE, OUTFILE, ICON and PRODUCT_INFO must be defined (see scripts/make-dist.sh)"
!endif
; PUBLISHER and COPYRIGHT, made by the build from CMakeLists.txt, as the program's own
; version record has them.
!include "${PRODUCT_INFO}"

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!define PRODUCT "Orlo VPN"
!define EXE "OrloVPN.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrloVPN"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "OrloVPN"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define DATA_DIR "$APPDATA\OrloVPN"
!define LOCAL_DATA_DIR "$LOCALAPPDATA\OrloVPN"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\OrloVPN"
; An upgrade goes where the earlier version went.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails hide
ShowUninstDetails hide
BrandingText "${PRODUCT} ${VERSION}"

; The version record of the setup program itself (Explorer's Details tab).
!searchparse /noerrors "${VERSION}" "" V_MAJOR "." V_MINOR "." V_PATCH
VIProductVersion "${V_MAJOR}.${V_MINOR}.${V_PATCH}.0"
VIFileVersion "${V_MAJOR}.${V_MINOR}.${V_PATCH}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${COPYRIGHT}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include running_copy.nsh
!include proxy_handback.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
; The finish page's start goes the same way as the restart after a silent upgrade: as
; the desktop's user, never with the installer's own elevation (restart_copy.nsh).
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION orloStartProgramAsUser
!define MUI_FINISHPAGE_RUN_TEXT "立即启动 ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.optionsShow un.optionsLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; --- Signatures ----------------------------------------------------------------------
; Authenticode signatures by scripts/sign-exe.sh, which takes the certificate and its
; password file from the environment make-dist.sh runs makensis in (never from a
; command line). The uninstaller is signed once, here, before the installer embeds
; it, so the uninstall.exe an install writes carries the signature; the installer is
; signed when it is complete. A signing that fails fails the build.
!ifdef SIGN_SCRIPT
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1" ${UNINSTALLER}' = 0
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif

!insertmacro ORLO_RUNNING_COPY_FUNCTIONS ""
!insertmacro ORLO_RUNNING_COPY_FUNCTIONS "un."
!include restart_copy.nsh
!insertmacro ORLO_PROXY_HANDBACK_FUNCTIONS ""
!insertmacro ORLO_PROXY_HANDBACK_FUNCTIONS "un."

; Everything the program folder may hold: what a package carries, the files a user
; puts beside the program, and the uninstaller.
!macro ORLO_FOR_EACH_PROGRAM_FILE ACTION
  !insertmacro ${ACTION} "${EXE}"
  !insertmacro ${ACTION} "brevane-core.exe"
  !insertmacro ${ACTION} "geosite.dat"
  !insertmacro ${ACTION} "geoip.metadb"
  !insertmacro ${ACTION} "wintun.dll"
  !insertmacro ${ACTION} "default_config.json"
  !insertmacro ${ACTION} "CORE-FILES.txt"
  !insertmacro ${ACTION} "THIRD-PARTY-NOTICES.txt"
  !insertmacro ${ACTION} "${UNINSTALLER}"
!macroend

; The program's files replaced all or none (STAGE's files; see there).
!include staged_update.nsh

; Deletes one file of the program folder, and what an install renamed out of its way.
!macro ORLO_DELETE NAME
  Delete "$INSTDIR\${NAME}"
  Delete "$INSTDIR\${NAME}.*.old"
  Delete "$INSTDIR\${NAME}.new"
!macroend

Function .onInit
  SetShellVarContext current
FunctionEnd

Function .onInstSuccess
  Call orloStartAgainAfterSilentInstall
FunctionEnd

Function .onInstFailed
  Call orloStartAgainAfterFailedInstall
FunctionEnd

Section "-Program"
  SetOutPath "$INSTDIR"
  ; A file that cannot be overwritten sets the error flag instead of asking (ORLO_STAGE asks).
  SetOverwrite try
  Call orloNoteRunningCopy
  Call orloEndRunningCopy
  Delete "$INSTDIR\*.old"

  !insertmacro ORLO_UPDATE_PROGRAM_FILES
  ; A package with the core's files needs no note on where to put them.
  !if ! /FileExists "${STAGE}/CORE-FILES.txt"
    Delete "$INSTDIR\CORE-FILES.txt"
  !endif
  ; A copy killed while connected: its user's own proxy back, by the new program.
  Call orloHandProxyBack

  Push "$INSTDIR\${UNINSTALLER}"
  Call orloFreePath
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  ; The old files set aside; one still in use stays for the next install.
  Delete "$INSTDIR\*.old"
SectionEnd

; --- Uninstaller ---------------------------------------------------------------------

Var RemoveSettings
Var RemoveSettingsBox

Function un.onInit
  SetShellVarContext current
  ; A silent uninstall keeps the settings.
  StrCpy $RemoveSettings ${BST_UNCHECKED}
FunctionEnd

; The one page before the uninstall runs: what goes, what stays, and the box that
; lets the settings go too.
Function un.optionsShow
  !insertmacro MUI_HEADER_TEXT "卸载 ${PRODUCT}" "从本机删除 ${PRODUCT}。"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 60u "将删除 $INSTDIR 中的程序文件、开始菜单快捷方式、开机启动项和浏览器缓存（${LOCAL_DATA_DIR}）。正在运行的 ${PRODUCT} 会先断开连接并退出。$\r$\n$\r$\n你的设置（节点配置和自定义规则）保存在 ${DATA_DIR}，默认保留，重新安装后可以继续使用。"
  Pop $0
  ${NSD_CreateCheckbox} 0 66u 100% 12u "同时删除我的设置(&D)"
  Pop $RemoveSettingsBox
  ${NSD_SetState} $RemoveSettingsBox $RemoveSettings
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:卸载(&U)"
  nsDialogs::Show
FunctionEnd

Function un.optionsLeave
  ${NSD_GetState} $RemoveSettingsBox $RemoveSettings
FunctionEnd

Section "Uninstall"
  Call un.orloEndRunningCopy
  ; Before anything goes: the remembered setting may be in the data folder removed below.
  ; (A proxy at 127.0.0.1:17890 is not switched off here first: it may be that of
  ; another copy that runs, a portable one, which the hand-back leaves alone.)
  Call un.orloHandProxyBack

  !insertmacro ORLO_FOR_EACH_PROGRAM_FILE ORLO_DELETE
  ; Only our own files went; a folder that still holds something of the user's stays.
  RMDir "$INSTDIR"

  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ; What the copy asked to quit noted for a restart that no uninstall makes.
  Delete "${DATA_DIR}\restart_connected.json"

  ${If} $RemoveSettings == ${BST_CHECKED}
    RMDir /r "${DATA_DIR}"
  ${EndIf}
  ; The browser profiles are the page's cache, not settings. The web view's browser
  ; processes can hold files in them for a moment after the program has ended: tried
  ; again for up to 10 s until the folder is gone.
  ${For} $0 1 50
    RMDir /r "${LOCAL_DATA_DIR}"
    ${IfNot} ${FileExists} "${LOCAL_DATA_DIR}\*.*"
      ${Break}
    ${EndIf}
    Sleep 200
  ${Next}
SectionEnd
