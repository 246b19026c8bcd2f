/* The code of the library fixture. */
__declspec(dllexport) int Answer(void) { return 42; }
