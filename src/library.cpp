// The shared library's own translation unit: its version. Everything else
// comes from the areas' objects.
#include "bitmapbuffer/bitmapbuffer.h"

#ifndef BB_VERSION_STRING
#define BB_VERSION_STRING "0.0.0"
#endif

const char* BitmapBufferVersion() { return BB_VERSION_STRING; }
