// (declarations follow with the feature that implements them)
#pragma once

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/export.h"
#include "bitmapbuffer/progress.h"
#include "bitmapbuffer/types.h"
