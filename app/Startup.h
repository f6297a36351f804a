#pragma once
// The program's start-up sequence and message loop. Returns the exit code:
// 0 after the loop, 1 when start-up fails (after an error box, with the same
// text on stderr).
int RunTolvane(int argc, char** argv);
