int RunTolvane(int, char**) { return 0; }
