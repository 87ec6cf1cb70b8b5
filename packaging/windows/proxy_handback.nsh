; Putting the user's own proxy setting back after a copy of the program that was ended
; while connected, for the installer and the uninstaller (each inserts
; ORLO_PROXY_HANDBACK_FUNCTIONS once: with "" for the installer, with "un." for the
; uninstaller). Needs LogicLib.nsh and running_copy.nsh.
;
; The program remembers the user's own setting (a company proxy, say) in
; %AppData%\OrloVPN\user_proxy_setting.json before it switches the proxy on, and puts
; it back at its next start. After an install or an uninstall there may be no next
; start -- and the uninstaller may be about to delete that very file. So both run the
; program once with "--restore-proxy": it does exactly what its start-up clean-up does
; (puts the remembered setting back while the values are still the program's own,
; ends a core left running, removes the log-on net) and ends at once, showing nothing.
; Without a program to run, a proxy left pointing at the program's port is at least
; switched off (orloProxyOffIfOurs), and the log-on net is removed here. When the run
; leaves everything alone because another copy of the program runs in this log-on (a
; portable one, or an elevated one: its exit status is then 2), the proxy and the
; log-on value are that copy's, and both stay as they are.
;
; The installer calls it once the new files are in place (an older program would not
; know the switch); the uninstaller before it removes anything.

!define ORLO_RUN_ONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
!define ORLO_RUN_ONCE_VALUE "OrloVPN"
!define ORLO_RESTORE_DECLINED 2

!macro ORLO_PROXY_HANDBACK_FUNCTIONS UN

Function ${UN}orloHandProxyBack
  Push $0
  StrCpy $0 1
  ${If} ${FileExists} "$INSTDIR\OrloVPN.exe"
    DetailPrint "恢复用户自己的系统代理设置"
    ClearErrors
    ExecWait '"$INSTDIR\OrloVPN.exe" --restore-proxy' $0
    ${IfThen} ${Errors} ${|} StrCpy $0 1 ${|}
  ${EndIf}
  ${If} $0 = ${ORLO_RESTORE_DECLINED}
    DetailPrint "另一个 Orlo VPN 正在运行，其系统代理设置保持不变"
  ${Else}
    ${If} $0 <> 0
      Call ${UN}orloProxyOffIfOurs
    ${EndIf}
    DeleteRegValue HKCU "${ORLO_RUN_ONCE_KEY}" "${ORLO_RUN_ONCE_VALUE}"
  ${EndIf}
  Pop $0
FunctionEnd

!macroend
