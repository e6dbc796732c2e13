// (declarations follow with the area that implements them)
#pragma once
#include "bitmapbuffer/export.h"
