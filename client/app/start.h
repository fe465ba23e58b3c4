// The program entry of zorvclient: the start sequence, the command-line forms and the orderly
// shutdown after the tray window's loop has ended.
#pragma once

namespace kd::client {

// Runs the program and returns its exit code.
int RunZorvClient(int argc, char** argv);

}  // namespace kd::client
