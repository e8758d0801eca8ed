// main.cpp -- gvimgcmp (the command line is described in command.cpp)

#include <stdio.h>

#include "command.h"

int main(int argc, char** argv)
{
    return gvimgcmp::run(argc, argv, stdout, stderr);
}
