#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("%s\n", KESTOVA_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: agent [-version]\n");
    return 2;
}
