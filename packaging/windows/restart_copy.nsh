; Starting the program again after a silent upgrade (the installer only; needs
; LogicLib.nsh and running_copy.nsh's functions).
;
; An upgrade ends a copy that runs from $INSTDIR before it replaces the files. A
; window install then offers "start now" on its last page; a silent one (/S, as an
; automatic update runs it) shows no page, and the user would find the program gone.
; So a silent install that ended a running copy starts the new one afterwards, the way
; start at login starts it: the program alone, no arguments (no --auto-connect: a
; connection comes back as the user left it only when the user asks). The installer
; runs as invoker in the user's session (RequestExecutionLevel user), so the program
; it starts runs as that user, unelevated as at login.

Var OrloCopyWasRunning

; Notes whether a copy runs from $INSTDIR now, before orloEndRunningCopy ends it.
Function orloNoteRunningCopy
  Push "$INSTDIR\OrloVPN.exe"
  Call orloFindProcessByPath
  Pop $OrloCopyWasRunning
FunctionEnd

; After a successful silent install: starts the program when a copy ran before it.
Function orloStartAgainAfterSilentInstall
  ${If} ${Silent}
  ${AndIf} $OrloCopyWasRunning <> 0
    Exec '"$INSTDIR\OrloVPN.exe"'
  ${EndIf}
FunctionEnd
