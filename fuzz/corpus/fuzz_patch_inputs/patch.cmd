TargetVersion 1.0.0.16117
PatchIndex 3
SetLauncher "$(InstallPath)\Kelmspire II.exe"
Language enUS
Component kmor-base
SourceBaseBuildNumber 15405
PatchType PTRToPTR
