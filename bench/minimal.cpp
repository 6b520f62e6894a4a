// The floor for process start: a C++ program that prints one line.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string s = argc > 1 ? argv[1] : "minimal";
    std::puts(s.c_str());
    return 0;
}
