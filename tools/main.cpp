#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ts188 mux ...\n");
        return 2;
    }
    (void)argv;
    return 2;
}
