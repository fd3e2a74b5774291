#include "session/tidelink.h"

int main(int argc, char** argv) { return tidelink::runTidelink(argc, argv); }
