// A host program linked like the stand-in but without exporting its symbols:
// the host operations are inside it, yet a plug-in cannot resolve them.
#include "host/plugin_loader.h"

int main() { return 0; }
