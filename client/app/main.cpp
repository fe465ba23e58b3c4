// zorvclient: the tray client, and the small command-line tool of the same program file.
#include "client/app/start.h"

int main(int argc, char** argv) {
    return kd::client::RunZorvClient(argc, argv);
}
