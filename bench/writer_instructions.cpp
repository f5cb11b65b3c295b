// The writer's work per data byte, for counting instructions under an
// emulator (bench/count-instructions.sh): add_file of the file FILE to an
// archive written to /dev/null. Everything but the entry's data is the same
// for every size of FILE, so the difference between two sizes is the
// writer's own cost (its two reads, the CRC-32 of each and the copy out).
//   writer_instructions FILE
#include <cstdio>

#include "varkel.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: writer_instructions FILE\n");
        return 2;
    }
    FILE *out = std::fopen("/dev/null", "wb");
    if (out == nullptr) return 1;
    int32_t added, closed;
    {
        varkel::VarkelZip zip(out);
        added = zip.add_file(argv[1], "entry");
        closed = zip.close();
    }
    std::fclose(out);
    if (added != ZIP_OK || closed != ZIP_OK) {
        std::fprintf(stderr, "writer_instructions: add_file gave %d, close %d\n", int(added), int(closed));
        return 1;
    }
    return 0;
}
