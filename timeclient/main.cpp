/*
 * Hands the command line to RunTimeClient, which does the work.
 */
#include "timeclient/time_client_program.h"

int main(int argc, char* argv[]) { RunTimeClient(argc, argv); }
