#pragma once
// The log-on autostart entry: an XDG autostart desktop entry,
// $XDG_CONFIG_HOME/autostart/Merrivane.desktop (default ~/.config).
// Present means the program starts at log-on; its Exec line holds the
// executable's full path, quoted and escaped as the Desktop Entry rules ask.
// The file is UTF-8 text; a path that is not UTF-8 stands in it with its own
// bytes (platform/Files.h), the only form that still names the executable.

#include <QString>

namespace Autostart {

// The file the entry lives in.
QString EntryPath();

// The path the entry starts, or "No" when there is no entry (or it cannot be
// read, or the desktop's own switches Hidden=true or
// X-GNOME-Autostart-enabled=false turn it off). An entry with
// an empty Exec gives "". An entry that exists but has no Exec key, or one
// that cannot be parsed, throws ERegistryException
// "Invalid data type for 'Merrivane'".
QString Read();

// Writes the entry (Type=Application, Name, Exec = exePath), creating the
// autostart directory when missing. Throws ERegistryException
// "Failed to create key <dir>" when the directory cannot be made and
// "Failed to set data for 'Merrivane'" when the file cannot be written.
void Write(const QString& exePath);

// Removes the entry; silent when there is none or it cannot be removed.
void Remove();

// Desktop Entry quoting of one Exec argument and its reverse (exposed for
// tests). Both work on the value as it stands in the file: the argument
// quoting and then the string escapes (\\, \n, \t, \r, \s) on top.
QString QuoteExecArgument(const QString& path);
// The first argument of an Exec value, unescaped and unquoted ("" for an
// empty value); false when the value cannot be parsed (an unterminated
// quote, a stray escape).
bool ParseExecFirstArgument(const QString& execValue, QString* path);

}  // namespace Autostart
