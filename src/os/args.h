// The program's arguments as UTF-8, whatever the system passes.
//
// args_posix.cc gives argv back as it is; args_win.cc makes them from the
// wide command line, so that names outside the ANSI code page arrive whole.
// On Windows the strings live as long as the process; when they cannot be
// made, argv is given back as it is.
#pragma once

char** args_utf8(int argc, char** argv);
