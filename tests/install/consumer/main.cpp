#include <velmora/export.hpp>

#include <cstdio>

int main() {
    std::puts("consumer linked against velmora");
    return 0;
}
