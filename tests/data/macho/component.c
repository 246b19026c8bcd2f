/* A Mac library carrying its component XML in the section the version reader looks for. */
__attribute__((section("__TEXT,HALVORIXCOMPONEN"), used)) static const char component[] =
    "<component><product>K2</product><name>Mac</name><version>1.5.0.20</version></component>";

int Answer(void) { return 42; }
