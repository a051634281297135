#pragma once
// TrayState: the three looks of the tray icon - online, uploading, offline - and the tooltip
// that goes with them. The icon is the program's own with a small badge in a corner: green
// for online, blue for uploading, grey for offline (or not mounted).
//
// Use: trayStateOf(status) decides, trayIconFor(state) draws (GUI thread, after wx started),
// trayTooltip(status) words it. Failure: none; drawing falls back to the plain icon.

#include "app/DriveStatus.h"

#include <string>
#include <vector>
#include <wx/icon.h>

namespace Corvan {

enum class TrayState { Offline, Online, Uploading };

TrayState trayStateOf(const DriveStatus& status);
const char* trayStateName(TrayState state);
wxIcon trayIconFor(TrayState state);
/// The same picture as ARGB32 bytes, row by row (the form a StatusNotifierItem carries).
std::vector<unsigned char> trayPixelsFor(TrayState state, int& width, int& height);
/// "CorvanDrive\n" followed by the status line ("online, 1 file queued").
std::string trayTooltip(const DriveStatus& status);

} // namespace Corvan
