#pragma once

// The window front end, as the entry reaches it. It is kept apart from the rest of the program so
// that a silent run never loads the window library: where that library is shared, the window
// front end is a module beside the program, loaded only when a window is asked for.

#include <QString>

enum class WindowModeRequest {
    // Only makes the window library's application object: the library ends a process that it
    // cannot start, so a process that gets past this can show windows.
    Probe,
    // Shows the migration window and runs the application's loop until it ends.
    Run,
};

// Whether the window front end is at hand: loads it where it is a module of its own. When it is
// not (the module missing or damaged), Error names it and the cause.
bool WindowModeAvailable(QString* Error);

// Serves Request with an application object made from ProgramName alone (the window library's
// own command-line options are not taken from the user's command line). Only after
// WindowModeAvailable has said yes.
void RunWindowMode(WindowModeRequest Request, char* ProgramName);

// The window front end's entry, in the module or linked into the program: what RunWindowMode
// calls. Request is a WindowModeRequest.
extern "C" void VelqWindowModeEntry(int Request, char* ProgramName);
