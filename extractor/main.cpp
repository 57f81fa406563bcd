/*
 * Passes the command line to extractor_main, whose result becomes the exit status.
 */
#include "extractor/extractor.h"

int main(int argc, char** argv) { return extractor_main(argc, argv); }
