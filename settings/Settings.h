#pragma once
// The persistent settings: twelve keys in section "Settings" of settings.ini
// beside the executable, and the log-on autostart entry. Each operation opens
// what it needs and releases it before it returns. Write failures throw
// (EIniFileException "Unable to write to <path>", ERegistryException) and stop
// the operation at the failing key.

#include <QString>

// Reads the twelve keys, with their defaults, into the dialog's controls and
// the main window's three connection fields.
void LoadSettings();
// "COM", "IP", "Port" from the main window's fields, unchecked and untrimmed.
void SaveConnectionFields();
// The dialog's nine keys, in their fixed order.
void SaveDialogSettings();
// The path the autostart entry starts, or "No" when there is none.
QString ReadAutostartEntry();
// Writes the entry with this executable's full path, or removes it.
void WriteAutostartEntry(bool enabled);
