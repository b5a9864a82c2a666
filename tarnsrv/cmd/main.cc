/*
 * Hands the command line to the server with default options and exits with the status it returns.
 */
#include "tarnsrv/cmd/main-server.h"

int main(int argc, char** argv) { return mainserver::Run(argc, argv); }
