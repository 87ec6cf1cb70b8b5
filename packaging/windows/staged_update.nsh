; Replacing the program's files all or none (the installer only; needs LogicLib.nsh and
; the ORLO_FOR_EACH_PROGRAM_FILE list of installer.nsi; STAGE is the package's folder).
;
; An install that stopped half-way would leave a folder of old and new files, and the
; copy it ended (before it replaced anything) would find a mix at its restart. So the
; files change in three steps, and a failure in any of them puts the old ones back:
;
;   1. ORLO_STAGE: each new file is written beside the old one, as NAME.new. Nothing
;      of the installed program has changed yet.
;   2. ORLO_SET_ASIDE: each old file is renamed out of the way, to NAME.<n>.old
;      (Windows lets a running program's file be renamed, not deleted). A file that
;      cannot be renamed either (held open by some other program, an antivirus scan)
;      stops the update here.
;   3. ORLO_PLACE: each NAME.new becomes NAME.
;
; A step that fails asks the user to retry or cancel (a silent install cancels);
; cancelling undoes what was done (orloUndoUpdate) and aborts, with a non-zero status.
; The old files that were set aside are deleted at the end of a good install, unless
; still in use: the next install or the uninstaller removes those.
;
; Only files the package carries are touched: a core the user put beside the program
; stays as it is.

!define ORLO_STAGED_SUFFIX ".new"

; How far the update came: 0 nothing, 1 staging, 2 setting aside, 3 placing.
Var OrloUpdateStep

; In: a full file path on the stack. Out: 1 on the stack when the path is free (the
; file was renamed to <path>.<n>.old, n one above any such name there already, or
; there was no file), else 0.
Function orloSetAside
  Exch $R9
  Push $0
  Push $1
  ${IfNot} ${FileExists} $R9
    StrCpy $R9 1
  ${Else}
    StrCpy $1 0
    ${For} $0 1 98
      ${IfThen} ${FileExists} "$R9.$0.old" ${|} StrCpy $1 $0 ${|}
    ${Next}
    IntOp $1 $1 + 1
    ClearErrors
    Rename $R9 "$R9.$1.old"
    ${If} ${Errors}
      StrCpy $R9 0
    ${Else}
      StrCpy $R9 1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
  Exch $R9
FunctionEnd

; In: a full file path on the stack. Renames the newest <path>.<n>.old back to the path.
Function orloRestoreAside
  Exch $R9
  Push $0
  ${ForEach} $0 98 1 - 1
    ${If} ${FileExists} "$R9.$0.old"
      Rename "$R9.$0.old" $R9
      ${Break}
    ${EndIf}
  ${Next}
  Pop $0
  Pop $R9
FunctionEnd

!macro ORLO_STAGE NAME
  !if /FileExists "${STAGE}/${NAME}"
    ${Do}
      Delete "$INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}"
      ClearErrors
      File "/oname=$INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}" "${STAGE}/${NAME}"
      ${IfNot} ${Errors}
        ${ExitDo}
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "无法写入 $INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}，它可能正被其他程序使用。$\r$\n请关闭该程序后点击“重试”。" /SD IDCANCEL IDRETRY`
        Call orloUndoUpdate
        Abort "无法写入 $INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}"
      ${EndIf}
    ${Loop}
  !endif
!macroend

!macro ORLO_SET_ASIDE NAME
  !if /FileExists "${STAGE}/${NAME}"
    ${Do}
      Push "$INSTDIR\${NAME}"
      Call orloSetAside
      Pop $0
      ${IfThen} $0 = 1 ${|} ${ExitDo} ${|}
      ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "无法替换 $INSTDIR\${NAME}，它可能正被其他程序使用。$\r$\n请关闭该程序后点击“重试”。" /SD IDCANCEL IDRETRY`
        DetailPrint "无法替换 $INSTDIR\${NAME}：保留原有文件"
        Call orloUndoUpdate
        Abort "无法替换 $INSTDIR\${NAME}"
      ${EndIf}
    ${Loop}
  !endif
!macroend

!macro ORLO_PLACE NAME
  !if /FileExists "${STAGE}/${NAME}"
    ClearErrors
    Rename "$INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}" "$INSTDIR\${NAME}"
    ${If} ${Errors}
      DetailPrint "无法替换 $INSTDIR\${NAME}：保留原有文件"
      Call orloUndoUpdate
      Abort "无法替换 $INSTDIR\${NAME}"
    ${EndIf}
  !endif
!macroend

; One file of a half-done update back as it was: a new file already in place goes back
; beside (step 3), the old one set aside comes back (steps 2 and 3), the new one goes.
!macro ORLO_UNDO NAME
  !if /FileExists "${STAGE}/${NAME}"
    ${If} $OrloUpdateStep >= 3
    ${AndIfNot} ${FileExists} "$INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}"
    ${AndIf} ${FileExists} "$INSTDIR\${NAME}"
      Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}"
    ${EndIf}
    ${If} $OrloUpdateStep >= 2
    ${AndIfNot} ${FileExists} "$INSTDIR\${NAME}"
      Push "$INSTDIR\${NAME}"
      Call orloRestoreAside
    ${EndIf}
    Delete "$INSTDIR\${NAME}${ORLO_STAGED_SUFFIX}"
  !endif
!macroend

Function orloUndoUpdate
  !insertmacro ORLO_FOR_EACH_PROGRAM_FILE ORLO_UNDO
  StrCpy $OrloUpdateStep 0
FunctionEnd

; The three steps, in the install section.
!macro ORLO_UPDATE_PROGRAM_FILES
  StrCpy $OrloUpdateStep 1
  !insertmacro ORLO_FOR_EACH_PROGRAM_FILE ORLO_STAGE
  StrCpy $OrloUpdateStep 2
  !insertmacro ORLO_FOR_EACH_PROGRAM_FILE ORLO_SET_ASIDE
  StrCpy $OrloUpdateStep 3
  !insertmacro ORLO_FOR_EACH_PROGRAM_FILE ORLO_PLACE
  StrCpy $OrloUpdateStep 0
!macroend
