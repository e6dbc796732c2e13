// Symbol visibility: the library is built with hidden visibility, and only
// what carries BB_API is part of its binary interface.
#pragma once

#if defined(BB_BUILDING_LIBRARY)
#define BB_API __attribute__((visibility("default")))
#else
#define BB_API
#endif
