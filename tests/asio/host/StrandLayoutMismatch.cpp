// Includes the library as a host program's file does; built only by the
// strand layout check, with another layout than the library's or none.
#include "prober/ProbeTaskExecutor.h"

int main() { return 0; }
