; A running copy of the program and what it leaves behind, for the installer and
; the uninstaller (each inserts ORLO_RUNNING_COPY_FUNCTIONS once: with "" for the
; installer, with "un." for the uninstaller).
;
; Ending a copy: when a process runs the program at $INSTDIR, it is asked to quit in
; order -- the named event "Local\OrloVPN_ExitRequest" that the program listens for
; (src/platform/windows/exit_request_windows.h); it then disconnects (system proxy
; off, core ended), removes its tray icon and ends. Only a copy still running
; ${ORLO_EXIT_WAIT_MS} ms later (an older version without the listener, a hung one)
; is ended by force, found by its full image path, never by its name: a program of
; the same name elsewhere is none of ours. A core left running at $INSTDIR (its
; program was killed) is ended by its path too.
;
; The event is only set when a copy runs at $INSTDIR: only one copy runs per log-on
; (the single-instance lock), and a portable copy running from another folder is
; then left alone.
;
; Needs LogicLib.nsh.

!define ORLO_EXIT_EVENT "Local\OrloVPN_ExitRequest"
!define ORLO_EXIT_WAIT_MS 8000
!define ORLO_INTERNET_SETTINGS "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
!define ORLO_PROXY_SERVER "127.0.0.1:17890"

; Windows access rights used below.
!define ORLO_EVENT_MODIFY_STATE 0x0002
!define ORLO_PROCESS_QUERY_LIMITED_INFORMATION 0x1000
!define ORLO_PROCESS_TERMINATE_SYNCHRONIZE 0x100001
!define ORLO_PID_BUFFER_BYTES 65536

!macro ORLO_RUNNING_COPY_FUNCTIONS UN

; In: the full image path on the stack. Out: on the stack, the id of one running
; process whose image is that path (compared without regard to letter case), or 0.
Function ${UN}orloFindProcessByPath
  Exch $R9
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $R8
  StrCpy $R8 0
  System::Alloc ${ORLO_PID_BUFFER_BYTES}
  Pop $1
  System::Call 'kernel32::K32EnumProcesses(p r1, i ${ORLO_PID_BUFFER_BYTES}, *i .r2) i .r0'
  ${If} $0 <> 0
    IntOp $2 $2 / 4
    StrCpy $3 0
    ${DoWhile} $3 < $2
      IntOp $4 $3 * 4
      IntPtrOp $4 $1 + $4
      System::Call '*$4(i .r5)'
      System::Call 'kernel32::OpenProcess(i ${ORLO_PROCESS_QUERY_LIMITED_INFORMATION}, i 0, i r5) p .r6'
      ${If} $6 P<> 0
        StrCpy $4 ""
        System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r4, *i ${NSIS_MAX_STRLEN}) i .r0'
        System::Call 'kernel32::CloseHandle(p r6)'
        ; StrCmp ("==") ignores letter case, as Windows paths do.
        ${If} $0 <> 0
        ${AndIf} $4 == $R9
          StrCpy $R8 $5
          ${Break}
        ${EndIf}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  System::Free $1
  StrCpy $R9 $R8
  Pop $R8
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Exch $R9
FunctionEnd

; In: the full image path on the stack. Ends every process running that image by
; force and waits (bounded) for each to be gone.
Function ${UN}orloEndByPath
  Exch $R9
  Push $0
  Push $1
  Push $2
  ; Bounded: a process that cannot be ended (another user's, an elevated one) is
  ; found again each round.
  ${For} $2 1 10
    Push $R9
    Call ${UN}orloFindProcessByPath
    Pop $0
    ${IfThen} $0 = 0 ${|} ${Break} ${|}
    DetailPrint "结束进程 $0：$R9"
    System::Call 'kernel32::OpenProcess(i ${ORLO_PROCESS_TERMINATE_SYNCHRONIZE}, i 0, i r0) p .r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::TerminateProcess(p r1, i 1)'
      System::Call 'kernel32::WaitForSingleObject(p r1, i 5000)'
      System::Call 'kernel32::CloseHandle(p r1)'
    ${Else}
      Sleep 200
    ${EndIf}
  ${Next}
  Pop $2
  Pop $1
  Pop $0
  Pop $R9
FunctionEnd

; Ends a copy of the program running from $INSTDIR: in order if it answers, else by
; force; then a core left running from $INSTDIR.
Function ${UN}orloEndRunningCopy
  Push $0
  Push $1
  Push $2
  Push "$INSTDIR\OrloVPN.exe"
  Call ${UN}orloFindProcessByPath
  Pop $0
  ${If} $0 <> 0
    DetailPrint "正在退出正在运行的 Orlo VPN（断开连接、关闭系统代理）..."
    System::Call 'kernel32::OpenEventW(i ${ORLO_EVENT_MODIFY_STATE}, i 0, w "${ORLO_EXIT_EVENT}") p .r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::SetEvent(p r1)'
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    ; Wait for the copy to be gone, in steps of 200 ms.
    IntOp $2 ${ORLO_EXIT_WAIT_MS} / 200
    ${DoWhile} $2 > 0
      Push "$INSTDIR\OrloVPN.exe"
      Call ${UN}orloFindProcessByPath
      Pop $0
      ${IfThen} $0 = 0 ${|} ${Break} ${|}
      Sleep 200
      IntOp $2 $2 - 1
    ${Loop}
    Push "$INSTDIR\OrloVPN.exe"
    Call ${UN}orloEndByPath
  ${EndIf}
  Push "$INSTDIR\brevane-core.exe"
  Call ${UN}orloEndByPath
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Switches the user's system proxy off when it still points at the program's own
; port -- the same test the program makes at start-up: ProxyEnable is 1 and
; ProxyServer is exactly "127.0.0.1:17890". A copy that was killed while connected
; leaves it so, and with the core gone the user would have no internet. WinINet is
; told, so running browsers follow at once.
Function ${UN}orloProxyOffIfOurs
  Push $0
  Push $1
  ClearErrors
  ReadRegDWORD $0 HKCU "${ORLO_INTERNET_SETTINGS}" "ProxyEnable"
  ReadRegStr $1 HKCU "${ORLO_INTERNET_SETTINGS}" "ProxyServer"
  ${IfNot} ${Errors}
  ${AndIf} $0 = 1
  ${AndIf} $1 S== "${ORLO_PROXY_SERVER}"
    DetailPrint "关闭指向 ${ORLO_PROXY_SERVER} 的系统代理"
    WriteRegDWORD HKCU "${ORLO_INTERNET_SETTINGS}" "ProxyEnable" 0
    ; INTERNET_OPTION_SETTINGS_CHANGED (39), then INTERNET_OPTION_REFRESH (37).
    System::Call 'wininet::InternetSetOptionW(p 0, i 39, p 0, i 0)'
    System::Call 'wininet::InternetSetOptionW(p 0, i 37, p 0, i 0)'
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macroend

; (The installer only.)
; In: a full file path on the stack. Makes the path free for a new file: deletes
; the old one, or, when it is in use and cannot be deleted, renames it out of the
; way (Windows lets a running program's file be renamed, not deleted). What was
; renamed is deleted by the next install or uninstall.
Function orloFreePath
  Exch $R9
  Push $0
  ${If} ${FileExists} $R9
    ClearErrors
    Delete $R9
    ${If} ${Errors}
      ${For} $0 1 99
        ${IfNot} ${FileExists} "$R9.$0.old"
          ClearErrors
          Rename $R9 "$R9.$0.old"
          ${IfNot} ${Errors}
            DetailPrint "文件正被使用，已移开：$R9"
          ${EndIf}
          ${Break}
        ${EndIf}
      ${Next}
    ${EndIf}
  ${EndIf}
  Pop $0
  Pop $R9
FunctionEnd
