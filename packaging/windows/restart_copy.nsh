; Starting the program again after an install (the installer only; needs LogicLib.nsh
; and running_copy.nsh's functions).
;
; An install ends a copy that runs from $INSTDIR before it replaces the files. A window
; install then offers "start now" on its last page; a silent one (/S, as an automatic
; update runs it) shows no page, and the user would find the program gone. So a silent
; install that ended a running copy starts the new one afterwards, and any install that
; fails after ending it starts the program that is in place again (the old one: an
; install that fails replaces nothing, staged_update.nsh). Both start it as start at
; login does, the program alone, no arguments; it connects again by itself when the
; copy before it was connected (that copy noted it when it was asked to quit).
;
; Never with the installer's token. The installer runs as invoker, so it is elevated
; whenever whoever started it was (an administrator's terminal, a package manager in
; an elevated shell, an elevated script), and Exec would pass that on: the program
; would run elevated until the next sign-in. The start is left to the new program's
; "--start-as-user" mode, run from a copy in the plug-ins folder (the program in place
; may be the old one, which does not know it): not elevated, it starts the program
; directly; elevated, it has the desktop shell start it, with the shell's unelevated
; token, or starts nothing (src/platform/windows/start_as_user_windows.h).

Var OrloCopyWasRunning

; Notes whether a copy runs from $INSTDIR now, before orloEndRunningCopy ends it.
Function orloNoteRunningCopy
  Push "$INSTDIR\OrloVPN.exe"
  Call orloFindProcessByPath
  Pop $OrloCopyWasRunning
FunctionEnd

; Starts $INSTDIR\OrloVPN.exe as the desktop's user.
Function orloStartProgramAsUser
  Push $0
  InitPluginsDir
  ClearErrors
  File "/oname=$PLUGINSDIR\OrloVPN.exe" "${STAGE}/OrloVPN.exe"
  StrCpy $0 1
  ${IfNot} ${Errors}
    ExecWait '"$PLUGINSDIR\OrloVPN.exe" --start-as-user "$INSTDIR\OrloVPN.exe"' $0
    ${IfThen} ${Errors} ${|} StrCpy $0 1 ${|}
  ${EndIf}
  ${If} $0 <> 0
    DetailPrint "未能以当前用户身份启动 Orlo VPN，请从开始菜单启动它"
  ${EndIf}
  Pop $0
FunctionEnd

; After a successful silent install: starts the program when a copy ran before it.
Function orloStartAgainAfterSilentInstall
  ${If} ${Silent}
  ${AndIf} $OrloCopyWasRunning <> 0
    Call orloStartProgramAsUser
  ${EndIf}
FunctionEnd

; After an install that failed: the copy it ended comes back, as the program in place.
Function orloStartAgainAfterFailedInstall
  ${If} $OrloCopyWasRunning <> 0
  ${AndIf} ${FileExists} "$INSTDIR\OrloVPN.exe"
    Call orloStartProgramAsUser
  ${EndIf}
FunctionEnd
