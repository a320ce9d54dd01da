// The window front end linked into the program, where the window library is part of it anyway.

#include "WindowMode.h"

bool WindowModeAvailable(QString*)
{
    return true;
}

void RunWindowMode(WindowModeRequest Request, char* ProgramName)
{
    VelqWindowModeEntry(static_cast<int>(Request), ProgramName);
}
