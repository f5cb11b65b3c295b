/* Prints the version this program was compiled against (the header's) and
 * the version of the library it runs with. */
#include <varkel.h>

#include <stdio.h>

int main(void) {
    printf("%s %s\n", VARKEL_VERSION, varkel_version());
    return 0;
}
