; The Windows installer: the programs into Program Files, a Start menu entry named in the
; user's language, an uninstaller that takes away all of it. Made by
; scripts/installer-windows.sh, which passes:
;   VERSION  the project's version, four numbers (CMakeLists.txt)
;   STAGE    a folder with the programs and texts to install
;   FILES    an include file of "File" lines for what STAGE holds
;   OUTFILE  the installer to write
; A 64-bit installer for 64-bit programs; it also runs where no 32-bit support is installed.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Korvane"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Korvane"
ShowInstDetails nevershow
ShowUninstDetails nevershow

LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"
LangString ShortcutName ${LANG_ENGLISH} "Korvane"
LangString ShortcutName ${LANG_SIMPCHINESE} "简单上位机通讯工具"
LangString Description ${LANG_ENGLISH} "Simple Meter Tool"
LangString Description ${LANG_SIMPCHINESE} "简单上位机通讯工具"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Korvane"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Korvane setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Korvane maintainers"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Korvane"
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\$(ShortcutName).lnk" "$INSTDIR\korvane.exe" "" \
    "$INSTDIR\korvane.exe" 0 SW_SHOWNORMAL "" "$(Description)"
  ; The uninstaller takes away the entry it made, in whatever language it runs.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Shortcut" "$SMPROGRAMS\$(ShortcutName).lnk"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Korvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvane maintainers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "Shortcut"
  StrCmp $0 "" +2
  Delete "$0"
  !include "${FILES}.uninstall"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
