// A child for the process tests: writes every argument it was given (argv[0] first), each
// followed by a zero byte, to the file named by HX_ECHO_ARGS, then stays alive for
// HX_ECHO_SLEEP_MS milliseconds and ends with the exit code HX_ECHO_EXIT_CODE. When
// HX_ECHO_VARIABLE names a variable that is set, its value goes first to the same file name with
// ".variable" added.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (const char* path = std::getenv("HX_ECHO_ARGS")) {
        const char* name = std::getenv("HX_ECHO_VARIABLE");
        if (const char* value = name ? std::getenv(name) : nullptr) {
            if (FILE* file = std::fopen((std::string(path) + ".variable").c_str(), "wb")) {
                std::fputs(value, file);
                std::fclose(file);
            }
        }
        if (FILE* file = std::fopen(path, "wb")) {
            for (int i = 0; i < argc; ++i) {
                std::fputs(argv[i], file);
                std::fputc('\0', file);
            }
            std::fclose(file);
        }
    }
    if (const char* sleep = std::getenv("HX_ECHO_SLEEP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep)));
    }
    const char* code = std::getenv("HX_ECHO_EXIT_CODE");
    return code ? std::atoi(code) : 0;
}
