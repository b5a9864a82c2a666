// The server process entry.
#pragma once

namespace mainserver {

// Runs the process for the given command line; returns the exit status.
int Main(int argc, char** argv);

}  // namespace mainserver
