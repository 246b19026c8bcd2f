/* The code of every fixture: the tests read these files as data and never run them. */
int main(void) { return 0; }
