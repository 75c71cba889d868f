/* The cheapest program that reports as codepages does: one printf through the
   buffered standard output, and nothing else. What codepages costs beyond it
   is its own. */
#include <stdio.h>

int main(void)
{
    return printf("%d-%d", 1252, 437);
}
