#include <cstdio>

int main() {
    std::puts("velmora example");
    return 0;
}
