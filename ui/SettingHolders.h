#pragma once
// Tells the settings (settings/Settings.h) which control of the windows
// holds each key live. Done once at start-up, before the settings are read.
void InstallSettingHolders();
