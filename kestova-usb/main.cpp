/*
 * Runs the backend with default options and returns its exit code.
 */
#include "kestova-usb/Program.h"

int main(int argc, char** argv) { return KestovaUSB::Main(argc, argv); }
